#include "FindControl.h"

#include "FindBar.h"
#include "LineFilter.h"
#include "OverviewStrip.h"

#include <logfield/Edit.h>
#include <text/LineStore.h>

#include <QApplication>
#include <QEvent>
#include <QInputDialog>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>

#include <algorithm>
#include <limits>

namespace logfield {
namespace {

// A selection longer than this, or over more than one line, is not put in
// the find field: it is rarely what one looks for.
constexpr qsizetype kShortSelection = 256;
// The visible lines' matches are found on the main thread; lines longer
// than this are not tinted, and no line gets more tints than that.
constexpr qsizetype kTintedLineLength = 1 << 16;
constexpr int kTintsPerLine = 256;

}  // namespace

FindControl::FindControl(Edit& edit)
    : QObject(&edit), edit_(edit), bar_(new FindBar), strip_(new OverviewStrip(counts_, edit)) {
  bar_->hide();
  strip_->hide();
  // The field deletes its panel before its text: this goes with it, and
  // its threads stop while the text is still there.
  edit.setBottomPanel(bar_);
  setParent(bar_);
  edit.viewport()->installEventFilter(this);
  edit.OnPaintLines = [this](QPainter& painter, qsizetype first, qsizetype last) {
    Paint(painter, first, last);
  };
  QPointer<FindControl> self(this);
  finder_ = std::make_unique<Finder>([self](Update update) {
    QMetaObject::invokeMethod(
        self.data(),
        [self, update = std::move(update)] {
          if (self) self->Received(update);
        },
        Qt::QueuedConnection);
  });
  filter_ = std::make_unique<LineFilter>(edit, *bar_, *finder_);
  connect(bar_, &FindBar::queryChanged, this, &FindControl::Started);
  connect(bar_, &FindBar::filterChanged, this, &FindControl::Filter);
  connect(bar_, &FindBar::next, this, [this] { step(Direction::Forward); });
  connect(bar_, &FindBar::previous, this, [this] { step(Direction::Backward); });
  connect(bar_, &FindBar::closed, this, &FindControl::close);
}

FindControl::~FindControl() {
  edit_.viewport()->removeEventFilter(this);
  // Its passes end before the set they fill.
  finder_.reset();
  filter_.reset();
  edit_.OnPaintLines = nullptr;
  delete strip_;
}

void FindControl::open() {
  QString text;
  if (edit_.hasSelection() && edit_.caret().line == edit_.anchor().line &&
      std::abs(edit_.caret().column - edit_.anchor().column) <= kShortSelection) {
    text = edit_.selectedText();
  }
  const bool wasOpen = !bar_->isHidden();
  bar_->open(text);
  if (!wasOpen) {
    PlaceStrip();
    // An unchanged query searches again: the log has grown since.
    if (text.isEmpty() || text == query_.text) Started();
  }
}

void FindControl::close() {
  // Its search ends with the bar: nothing would show what it finds. So
  // does the filter: its toggle goes with the bar.
  finder_->Cancel();
  bar_->setFilterMode(FilterMode::Off);
  filter_->Apply(false, false, {});
  bar_->hide();
  strip_->hide();
  edit_.setFocus(Qt::OtherFocusReason);
  edit_.viewport()->update();
}

bool FindControl::eventFilter(QObject* watched, QEvent* e) {
  if (watched == edit_.viewport() && e->type() == QEvent::Resize) PlaceStrip();
  return QObject::eventFilter(watched, e);
}

void FindControl::PlaceStrip() {
  const QRect port = edit_.viewport()->rect();
  strip_->setGeometry(port.right() + 1 - OverviewStrip::kWidth, 0, OverviewStrip::kWidth,
                      port.height());
  // The strip stands for the whole text's lines, not a filter's rows.
  strip_->setVisible(!bar_->isHidden() && counts_.Total() > 0 && filter_ && !filter_->Active());
  strip_->raise();
}

std::shared_ptr<const LineStore::Snapshot> FindControl::TakeSnapshot() const {
  return std::make_shared<const LineStore::Snapshot>(edit_.lines().TakeSnapshot());
}

void FindControl::Started() {
  query_ = bar_->query();
  counts_.Clear();
  current_.reset();
  shown_ = false;
  counted_ = false;
  matcher_ = std::make_unique<Matcher>(query_);
  strip_->hide();
  edit_.viewport()->update();
  if (bar_->filterMode() != FilterMode::Off) Filter();
  if (query_.text.isEmpty()) {
    finder_->Cancel();
    counting_ = stepping_ = 0;
    if (!filter_->Active()) bar_->searchStarted();
    return;
  }
  if (!filter_->Active()) bar_->searchStarted();
  // From the start of the selection: typing on extends the match in place.
  const Pos from = std::min(edit_.caret(), edit_.anchor());
  counting_ =
      finder_->Start(query_, TakeSnapshot(), edit_.lines().OffsetOf(from), Direction::Forward);
  stepping_ = 0;
}

qsizetype FindControl::From(Direction direction) const {
  const bool onMatch =
      current_ && edit_.hasSelection() &&
      std::min(edit_.caret(), edit_.anchor()) == Pos{current_->line, current_->column};
  // The caret at the end is where the appends keep putting it: go on from
  // the last match instead.
  const bool appended = current_ && !edit_.hasSelection() && edit_.caret() == edit_.endPos();
  if (onMatch || appended) {
    return direction == Direction::Forward ? current_->offset + 1 : current_->offset;
  }
  const Pos caret =
      direction == Direction::Forward ? edit_.caret() : std::min(edit_.caret(), edit_.anchor());
  return edit_.lines().OffsetOf(caret);
}

void FindControl::Filter() {
  const FilterMode mode = bar_->filterMode();
  filter_->Apply(mode != FilterMode::Off, mode == FilterMode::HideMatching, bar_->query());
  // Off again: the find's own status comes back.
  if (!filter_->Active()) Status();
}

void FindControl::step(Direction direction) {
  // While filtered the rows are the filter's: Enter in the field, as F3,
  // has no match to go to there.
  if (filter_->Active()) return;
  if (bar_->query().text.isEmpty()) {
    open();
    return;
  }
  if (!(bar_->query() == query_) || counting_ == 0) Started();
  shown_ = false;
  stepping_ = finder_->Next(query_, TakeSnapshot(), From(direction), direction);
}

void FindControl::Received(const Update& update) {
  if (filter_->Take(update)) return;
  const bool counting = update.search == counting_;
  if (!counting && update.search != stepping_) return;  // an old search's
  if (update.state == Update::State::Invalid) {
    DropShownMatch();
    if (!filter_->Active()) bar_->setInvalid(update.error);
    return;
  }
  if (update.state == Update::State::Cancelled) return;
  if (update.state == Update::State::Failed) {
    // What it counted is not the whole: the reason, never "not found".
    finder_->Cancel();
    counts_.Clear();
    current_.reset();
    DropShownMatch();
    bar_->setFailed(update.error);
    PlaceStrip();
    return;
  }
  counts_.Add(update);
  if (counting) {
    bar_->setProgress(update.Progress());
    counted_ = update.state == Update::State::Done;
  }
  // The first match of the search the user is waiting for: a Next once
  // asked, else the count's own.
  const bool waitedFor = stepping_ != 0 ? !counting : counting;
  // While filtered the status is the filter's, and a match in the whole
  // text is no row to select.
  if (filter_->Active()) {
    PlaceStrip();
    return;
  }
  if (waitedFor && !shown_ && update.first.found()) {
    shown_ = true;
    Show(update.first);
  }
  if (update.state == Update::State::Done && waitedFor && !update.first.found() &&
      counts_.Total() == 0) {
    DropShownMatch();
    bar_->setNotFound();
  } else {
    Status();
  }
  PlaceStrip();
  if (!update.counts.empty()) strip_->update();
}

void FindControl::Status() {
  if (!counted_ && counts_.Total() == 0 && !current_) return;
  bar_->setResult(current_ ? counts_.IndexOf(*current_) : 0, counts_.Total(), counted_);
}

void FindControl::DropShownMatch() {
  // Only while it is still selected: the user may have selected since.
  if (!shownSelection_) return;
  const auto [from, to] = *shownSelection_;
  shownSelection_.reset();
  if (edit_.anchor() == from && edit_.caret() == to) edit_.setCaret(from);
}

void FindControl::Show(const Match& match) {
  current_ = match;
  const Pos from{match.line, match.column};
  const Pos to{match.line, match.column + match.length};
  // As any selection: the match can be pasted with the middle button.
  edit_.setSelection(from, to);
  shownSelection_ = {from, to};
  edit_.ensureVisible(from);
  edit_.ensureCursorVisible();
  edit_.viewport()->update();
}

void FindControl::goToLine() {
  bool ok = false;
  const qsizetype lines = edit_.lineCount();
  // A number past the end goes to the last line, as the log may have grown
  // while it was typed; the field would otherwise drop the digit that
  // takes it past the end.
  const int line =
      QInputDialog::getInt(&edit_, tr("Go to Line"), tr("Line (1 to %1):").arg(lines),
                           static_cast<int>(std::min<qsizetype>(edit_.caret().line + 1,
                                                                std::numeric_limits<int>::max())),
                           1, std::numeric_limits<int>::max(), 1, &ok);
  if (!ok) return;
  edit_.setCaret(Pos{std::min<qsizetype>(line, edit_.lineCount()) - 1, 0});
  edit_.ensureCursorVisible();
  edit_.setFocus(Qt::OtherFocusReason);
}

void FindControl::Paint(QPainter& painter, qsizetype first, qsizetype last) const {
  if (!matcher_ || !matcher_->Valid() || bar_->isHidden()) return;
  QColor tint = edit_.palette().color(QPalette::Highlight);
  tint.setAlpha(96);
  const Pos selFrom = std::min(edit_.caret(), edit_.anchor());
  const Pos selTo = std::max(edit_.caret(), edit_.anchor());
  const int height = edit_.lineHeight();
  for (qsizetype line = first; line < std::min(last, edit_.lineCount()); ++line) {
    const QString text = edit_.line(line);
    if (text.isEmpty() || text.size() > kTintedLineLength) continue;
    const std::u16string_view units(reinterpret_cast<const char16_t*>(text.utf16()),
                                    static_cast<std::size_t>(text.size()));
    qsizetype from = 0;
    for (int n = 0; n < kTintsPerLine && from <= text.size(); ++n) {
      BlockMatches hits(from);
      matcher_->Wide(units, scratch_, hits);
      if (!hits.firstFrom.found()) break;
      const Pos a{line, hits.firstFrom.start};
      const Pos b{line, hits.firstFrom.start + hits.firstFrom.length};
      if (!(a == selFrom && b == selTo)) {
        const QRect start = edit_.rectOf(a), end = edit_.rectOf(b);
        painter.fillRect(
            QRect(start.left(), start.top(), std::max(end.left() - start.left(), 1), height), tint);
      }
      from = hits.firstFrom.start + std::max<qsizetype>(hits.firstFrom.length, 1);
    }
  }
}

}  // namespace logfield
