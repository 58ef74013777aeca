// The time strip's modes: the clock, the time since the line before, and the
// time since a line the user marked, chosen from the context menu.
#include <logfield/Edit.h>

#include "ShownLines.h"

#include "Gutter.h"
#include "Selection.h"

#include <text/LineStore.h>

#include <QAction>
#include <QActionGroup>
#include <QMenu>

#include <algorithm>

namespace logfield {

void Edit::setTimeMode(TimeMode mode) {
  if (mode == TimeMode::SinceOrigin && originLine_ < 0) {
    setTimeOrigin(selection_.caret.line);
    return;
  }
  timeMode_ = mode;
  if (!showTimes()) {
    setShowTimes(true);
    return;
  }
  // Each mode's widest text sets the strip's width.
  PlaceGutter();
  gutter_->update();
}

void Edit::setTimeOrigin(qsizetype line) {
  originLine_ = std::clamp<qsizetype>(line, 0, store_.Count() - 1);
  originTime_ = store_.Time(originLine_);
  setTimeMode(TimeMode::SinceOrigin);
}

void Edit::AddTimesActions(QMenu& menu) {
  auto* modes = new QActionGroup(&menu);
  modes->setExclusive(true);
  const auto add = [&](const QString& text, TimeMode mode) {
    QAction* action = menu.addAction(text);
    action->setCheckable(true);
    action->setChecked(timeMode_ == mode);
    action->setActionGroup(modes);
    connect(action, &QAction::triggered, this, [this, mode] { setTimeMode(mode); });
    return action;
  };
  add(tr("Clock Time"), TimeMode::Clock);
  add(tr("Time Since Previous Line"), TimeMode::SincePrevious);
  add(tr("Time Since Marked Line"), TimeMode::SinceOrigin)->setEnabled(originLine_ >= 0);
  const qsizetype line = menuLine_ >= 0 ? menuLine_ : selection_.caret.line;
  // The empty last line has no time to count from.
  const bool timed = !(line == lines_.Count() - 1 && lines_.LastLineEmpty());
  QAction* here = menu.addAction(tr("Times from Here"));
  here->setEnabled(timed);
  // A filter's row marks its line of the whole log.
  connect(here, &QAction::triggered, this, [this, line] { setTimeOrigin(lines_.Full(line)); });
}

}  // namespace logfield
