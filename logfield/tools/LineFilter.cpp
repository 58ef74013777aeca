#include "LineFilter.h"

#include "FindBar.h"

#include <logfield/Edit.h>
#include <text/LineStore.h>

#include <QTimerEvent>

namespace logfield {
namespace {

// How often appended lines are looked for: new lines show this late at
// most, and a fast stream's lines are judged in batches.
constexpr int kPollMs = 100;

}  // namespace

LineFilter::LineFilter(Edit& edit, FindBar& bar, Finder& finder)
    : edit_(edit), bar_(bar), finder_(finder) {
  edit_.OnFilterLeft = [this] {
    // Enter or a double-click left it: the field shows every line already.
    bar_.setFilterMode(FilterMode::Off);
    Leave();
  };
}

LineFilter::~LineFilter() {
  edit_.OnFilterLeft = nullptr;
  if (active_) edit_.setShownLines(nullptr);
}

void LineFilter::Apply(bool on, bool invert, const Query& query) {
  if (!on || query.text.isEmpty()) {
    if (active_) edit_.setShownLines(nullptr);
    Leave();
    return;
  }
  finder_.CancelFilter();
  query_ = query;
  invert_ = invert;
  judged_ = 0;
  // The field lets go of the old rows before they go.
  if (active_) edit_.setShownLines(nullptr);
  set_.Clear();
  active_ = true;
  edit_.setShownLines(&set_);
  bar_.searchStarted();
  bar_.setFilterCount(0, false);
  Pass();
  poll_.start(kPollMs, this);
}

void LineFilter::Leave() {
  active_ = false;
  poll_.stop();
  if (pass_ != 0) finder_.CancelFilter();
  pass_ = 0;
  set_.Clear();
}

void LineFilter::Pass() {
  // Lines that are ended: the last one may still grow.
  const LineStore& text = edit_.lines();
  const qsizetype ended = text.Count() - 1;
  pass_ = finder_.Filter(query_, std::make_shared<const LineStore::Snapshot>(text.TakeSnapshot()),
                         judged_, ended, invert_);
}

void LineFilter::timerEvent(QTimerEvent* e) {
  if (e->timerId() != poll_.timerId()) {
    QObject::timerEvent(e);
    return;
  }
  if (active_ && pass_ == 0 && edit_.lines().Count() - 1 > judged_) Pass();
}

bool LineFilter::Take(const Update& update) {
  if (pass_ == 0 || update.search != pass_) return false;
  if (!active_) return true;
  switch (update.state) {
    case Update::State::Cancelled:
      return true;
    case Update::State::Invalid:
      pass_ = 0;
      poll_.stop();
      bar_.setInvalid(update.error);
      return true;
    case Update::State::Failed:
      pass_ = 0;
      poll_.stop();
      bar_.setFailed(update.error);
      return true;
    case Update::State::Running:
    case Update::State::Done:
      break;
  }
  for (const LineRun& run : update.runs) set_.Append(run);
  judged_ = update.judged;
  if (!update.runs.empty()) edit_.shownLinesAppended();
  const bool done = update.state == Update::State::Done;
  if (done) {
    pass_ = 0;
    set_.Shrink();
  }
  bar_.setFilterCount(set_.Count(), done);
  return true;
}

}  // namespace logfield
