// Finding in the log field: the find bar under the text, the searches it
// starts, the current match selected and in view, the other matches on the
// visible lines tinted, and a strip of where the matches lie beside the
// vertical scroll bar.
//
// The bar sits inside the field's frame, below the text and its scroll
// bars, in room the field takes from its own contents only while the bar is
// open: closed, the field is laid out as if there were no bar.
//
// Appends move the caret to the end and drop the selection, so a match
// shown while lines stream in stays selected only until the next append.
// Next and Previous then go on from the last match shown rather than from
// the end, where the appends left the caret.
#pragma once

#include <find/Finder.h>
#include <find/Tally.h>
#include <logfield/Pos.h>

#include <QObject>

#include <memory>
#include <optional>

class QKeyEvent;
class QPainter;
class QWidget;

namespace logfield {

class Edit;
class FindBar;
class OverviewStrip;

class FindControl : public QObject {
 public:
  explicit FindControl(Edit& edit);
  ~FindControl() override;

  // Ctrl+F, F3, Shift+F3 and Ctrl+G; true when the key was one of them.
  bool Key(QKeyEvent* e);
  // Opens the bar, filled with the selection when it is short.
  void Open();
  void Close();
  // Next (forward) or previous match of the last query; opens the bar when
  // there is none yet.
  void Step(Direction direction);
  void GoToLine();
  // The bar and the strip after the field's size changed.
  void Place();
  // Tints the other matches on lines [first, last).
  void Paint(QPainter& painter, qsizetype first, qsizetype last) const;

  FindBar* Bar() const { return bar_; }

 private:
  void Started();
  void Changed();
  void Received(const Update& update);
  void Show(const Match& match);
  void Status();
  qsizetype From(Direction direction) const;
  std::shared_ptr<const LineStore::Snapshot> Snap() const;

  Edit& edit_;
  FindBar* bar_;
  OverviewStrip* strip_;
  Tally tally_;
  Query query_;                       // of the last search
  std::unique_ptr<Matcher> matcher_;  // for the visible lines
  mutable MatchScratch scratch_;
  std::uint64_t counting_ = 0;  // the Start running or last done
  std::uint64_t stepping_ = 0;  // the Next running or last done
  bool counted_ = false;        // counting_ is done
  bool shown_ = false;          // a match of the running search was shown
  std::optional<Match> current_;
  std::unique_ptr<Finder> finder_;  // last: its threads stop first
};

}  // namespace logfield
