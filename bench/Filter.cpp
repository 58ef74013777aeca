// The filter over a day-long log: its first screenful of a query that
// matches one line in a thousand, its whole pass against a search that
// finds nothing in the same log, what its set costs a line, and the main
// thread's longest stretch in the window while 4 workers stream into a
// filtered log.
#include "Sections.h"

#include "Probe.h"
#include "Streams.h"

#include <app/MainUnit.h>
#include <device/LogText.h>
#include <find/Finder.h>
#include <logfield/Edit.h>
#include <text/LineSet.h>
#include <vcl/Controls.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>

namespace bench {
namespace {

using logfield::Direction;
using logfield::Finder;
using logfield::LineSet;
using logfield::LineStore;
using logfield::Query;
using logfield::Update;
using Snapshot = LineStore::Snapshot;

// Rows of the log's panel at the desktop's font: what a first screenful is.
constexpr qsizetype kScreenful = 40;

// A pass's updates as the window would take them: runs into a set.
class Inbox {
 public:
  Finder::Post Post() {
    return [this](Update u) {
      const auto now = Clock::now();
      std::lock_guard lock(mutex_);
      Seen& seen = seen_[u.search];
      for (const logfield::LineRun& run : u.runs) seen.set.Append(run);
      if (!seen.screenful && seen.set.Count() >= kScreenful) seen.screenful = now;
      seen.count = u.count;
      if (u.state != Update::State::Running) {
        seen.set.Shrink();
        seen.end = now;
        seen.state = u.state;
        ended_.notify_all();
      }
    };
  }
  struct Seen {
    LineSet set;
    qsizetype count = 0;
    Update::State state = Update::State::Running;
    std::optional<Clock::time_point> screenful, end;
  };
  Seen Wait(std::uint64_t search) {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return seen_[search].end.has_value(); });
    Seen seen = std::move(seen_[search]);
    seen_.erase(search);
    return seen;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::uint64_t, Seen> seen_;
};

void Engine(const std::shared_ptr<const Snapshot>& snap, int runs) {
  Inbox inbox;
  Finder finder(inbox.Post());
  const qsizetype ended = snap->lines - 1;
  const Query errors{"error 1167", false, false};
  std::vector<double> firsts, passes, misses, ratios, perLine;
  qsizetype shown = 0;
  for (int i = 0; i < runs; ++i) {
    // The miss reads every block, as the filter must where each block holds
    // a match: the blocks' summaries would rule the whole log out.
    const auto miss = [&] {
      finder.UseSummaries(false);
      const auto m0 = Clock::now();
      inbox.Wait(finder.Start({"Error 1168", false, false}, snap, 0, Direction::Forward));
      const double s = Seconds(Clock::now() - m0);
      finder.UseSummaries(true);
      return s;
    };
    // Each pair in turns, so that neither always runs on caches the other warmed.
    const double missFirst = i % 2 == 1 ? miss() : 0;
    const auto t0 = Clock::now();
    Inbox::Seen f = inbox.Wait(finder.Filter(errors, snap, 0, ended, false));
    const double pass = Seconds(*f.end - t0);
    const double missed = i % 2 == 1 ? missFirst : miss();
    firsts.push_back(f.screenful ? Seconds(*f.screenful - t0) * 1e3 : -1);
    passes.push_back(pass);
    misses.push_back(missed);
    ratios.push_back(pass / missed);
    shown = f.set.Count();
    perLine.push_back(static_cast<double>(f.set.Bytes()) / static_cast<double>(shown));
  }
  const double first = Median(firsts);
  Report("filter, 1 line in 1,000: first screenful (" + std::to_string(kScreenful) + " rows), ms",
         Fixed(first, 1) + " (" + Range(firsts, 1) + ")", "<= 100", first >= 0 && first <= 100);
  Report("filter: whole pass, s", Fixed(Median(passes), 3) + " (" + Range(passes, 3) + ")", "-",
         true);
  Report("find that finds nothing, same log, s",
         Fixed(Median(misses), 3) + " (" + Range(misses, 3) + ")", "-", true);
  const double ratio = Median(ratios);
  Report("filter pass / find miss (each run's own ratio)",
         Fixed(ratio, 2) + " (" + Range(ratios, 2) + ")", "<= 1.2", ratio <= 1.2);
  const double bytes = Median(perLine);
  Report("filter's set, bytes per shown line", Fixed(bytes, 3), "<= 2", bytes <= 2);
  Note(std::to_string(shown) + " lines shown of " + std::to_string(ended) + "; " +
       std::to_string(finder.Threads()) + " search threads; the set's decode buffer, " +
       std::to_string(LineSet::kChunk * sizeof(qsizetype) >> 10) + " KiB, comes on top once");
  // Hiding the errors shows the other 999 in 1,000 lines: about a byte each.
  Inbox::Seen hidden = inbox.Wait(finder.Filter(errors, snap, 0, ended, true));
  Report(
      "filter hiding them: bytes per shown line",
      Fixed(static_cast<double>(hidden.set.Bytes()) / static_cast<double>(hidden.set.Count()), 3),
      "-", true);
}

void InTheWindow(const Options& options) {
  ShowMainWindow();
  logfield::Edit& memo = *MainForm->ResultMemo;
  memo.appendRepeated(BytesReadLine(512), options.filterLines / 10);
  Serve(100);
  // Its keys are the focused field's: without a window manager the window
  // is made active here.
  memo.window()->activateWindow();
  QApplication::setActiveWindow(memo.window());
  memo.setFocus();
  Serve(100);
  QTest::keyClick(&memo, Qt::Key_F, Qt::ControlModifier);
  auto* field = memo.findChild<QLineEdit*>();
  QToolButton* toggle = nullptr;
  for (auto* b : memo.findChildren<QToolButton*>()) {
    if (b->accessibleName() == QStringLiteral("Filter lines")) toggle = b;
  }
  if (!field || !toggle) {
    Note("the find bar or its filter did not open");
    Leave();
  }
  const auto busyWhileStreaming = [&](int samples) {
    BusyWatch busy;
    std::vector<double> stretches;
    for (int i = 0; i < samples; ++i) {
      busy.Start();
      Serve(1000);
      stretches.push_back(busy.Stop());
    }
    return stretches;
  };
  for (int i = 0; i < 4; ++i) QTest::mouseClick(MainForm->LaunchButton, Qt::LeftButton);
  Serve(300);
  const std::vector<double> quiet = busyWhileStreaming(5);
  // Half of what streams matches: the rows grow as fast as the filter can
  // judge the lines.
  field->setText(ReadingLine());
  toggle->click();
  Serve(300);
  const std::vector<double> filtered = busyWhileStreaming(5);
  const double longest = Median(filtered);
  Report("4 workers stream, no filter: main thread's longest stretch, ms",
         Fixed(Median(quiet), 1) + " (" + Range(quiet, 1) + ")", "-", true);
  Report("4 workers stream into a filtered log: main thread's longest stretch, ms",
         Fixed(longest, 1) + " (" + Range(filtered, 1) + ")", "<= 16", longest <= 16);
  Note(std::to_string(memo.lineCount() - 1) + " rows shown of " +
       std::to_string(memo.lines().Count() - 1) + " lines at the end");
}

}  // namespace

void FilterSection(const Options& options) {
  const qsizetype lines = options.filterLines;
  LineStore log;
  const auto t0 = Clock::now();
  // One line in about a thousand an error, at random places.
  StreamWorkers(log, lines, [](qsizetype, std::mt19937& random) { return random() % 1000 == 0; });
  Note("streamed " + std::to_string(lines) + " lines in " + Fixed(Seconds(Clock::now() - t0), 1) +
       " s");
  {
    const auto snap = std::make_shared<const Snapshot>(log.TakeSnapshot());
    Engine(snap, 7);
  }
  log.Clear();
  InTheWindow(options);
  Leave();
}

}  // namespace bench
