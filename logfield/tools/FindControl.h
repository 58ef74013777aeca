// Finding in the log field: the find bar under the text, the searches it
// starts, the current match selected and in view, the other matches on the
// visible lines tinted, and a strip of where the matches lie beside the
// vertical scroll bar.
//
// The bar is the field's bottom panel: inside its frame, below the text and
// its scroll bars, in room the field takes from its own contents only while
// the bar is open. The strip is a child of the field's viewport, and the
// other matches are tinted in the field's paint of its lines.
//
// Appends move the caret to the end and drop the selection, so a match
// shown while lines stream in stays selected only until the next append.
// Next and Previous then go on from the last match shown rather than from
// the end, where the appends left the caret.
#pragma once

#include <find/Finder.h>
#include <find/MatchCounts.h>
#include <logfield/Pos.h>

#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>
#include <utility>

class QPainter;

namespace logfield {

class Edit;
class FindBar;
class LineFilter;
class OverviewStrip;

class FindControl : public QObject {
 public:
  // Hangs the bar, the strip and the tints off the field. It belongs to
  // its bar from then on, which the field deletes before its text.
  explicit FindControl(Edit& edit);
  ~FindControl() override;

  // Opens the bar, filled with the selection when it is short.
  void open();
  void close();
  // Next (forward) or previous match of the last query; opens the bar when
  // there is none yet.
  void step(Direction direction);
  void goToLine();

  FindBar* bar() const { return bar_; }
  // A search of its runs, or a search thread still holds a block of one.
  bool busy() const { return !finder_->Idle(); }

 protected:
  // The viewport's resizes: the strip follows its right edge.
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void Started();
  // The filter follows the bar's toggle and query.
  void Filter();
  void Received(const Update& update);
  void Show(const Match& match);
  // A search ended without a match, or gave up: the match an earlier one
  // selected is not left selected under that status.
  void DropShownMatch();
  void Status();
  void PlaceStrip();
  // Tints the other matches on lines [first, last).
  void Paint(QPainter& painter, qsizetype first, qsizetype last) const;
  qsizetype From(Direction direction) const;
  std::shared_ptr<const LineStore::Snapshot> TakeSnapshot() const;

  Edit& edit_;
  FindBar* bar_;
  QPointer<OverviewStrip> strip_;  // a child of the viewport
  MatchCounts counts_;
  Query query_;                       // of the last search
  std::unique_ptr<Matcher> matcher_;  // for the visible lines
  mutable MatchScratch scratch_;
  std::uint64_t counting_ = 0;  // the Start running or last done
  std::uint64_t stepping_ = 0;  // the Next running or last done
  bool counted_ = false;        // counting_ is done
  bool shown_ = false;          // a match of the running search was shown
  std::optional<Match> current_;
  std::optional<std::pair<Pos, Pos>> shownSelection_;  // anchor and caret
  std::unique_ptr<LineFilter> filter_;
  std::unique_ptr<Finder> finder_;  // last: its threads stop first
};

}  // namespace logfield
