// The filter behind the find bar's toggle: the lines the query matches (or
// does not) found on the search's threads, kept in a LineSet, and shown by
// the field as its rows. Lines appended while it is on are judged once
// they are ended, a pass over what came since the last, so that new lines
// that match appear as they arrive.
#pragma once

#include <find/Finder.h>
#include <text/LineSet.h>

#include <QBasicTimer>
#include <QObject>

namespace logfield {

class Edit;
class FindBar;

class LineFilter : public QObject {
 public:
  LineFilter(Edit& edit, FindBar& bar, Finder& finder);
  ~LineFilter() override;

  // Off, or an empty query, shows every line again.
  void Apply(bool on, bool invert, const Query& query);
  bool Active() const { return active_; }
  // An update of one of its passes: true when it was one.
  bool Take(const Update& update);

 protected:
  void timerEvent(QTimerEvent* e) override;

 private:
  void Pass();
  void Leave();

  Edit& edit_;
  FindBar& bar_;
  Finder& finder_;
  LineSet set_;
  Query query_;
  bool invert_ = false;
  bool active_ = false;
  std::uint64_t pass_ = 0;  // the pass running, 0 for none
  qsizetype judged_ = 0;    // lines before it are in set_ or left out
  QBasicTimer poll_;        // looks for lines appended since
};

}  // namespace logfield
