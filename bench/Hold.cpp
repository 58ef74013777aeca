// Holding the log's view while 4 workers stream at full speed: the relay's
// rate held against following, and what the held view paints of the text
// for lines that land below it.
#include "Sections.h"

#include "Probe.h"

#include <app/MainUnit.h>

#include <QEvent>
#include <QTest>

#include <time.h>

#include <algorithm>

#include <string>
#include <vector>

namespace bench {
namespace {

class PaintCount final : public QObject {
 public:
  explicit PaintCount(QWidget* watched) { watched->installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

struct Run {
  double rate = 0;   // lines/s
  int paints = 0;    // of the text, in that second
  double cpuUs = 0;  // of the main thread, per line
};

double ThreadCpuUs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The median, and the range in brackets.
std::string Spread(const std::vector<double>& values, int decimals) {
  return Fixed(Median(values), decimals) + " (" + Range(values, decimals) + ")";
}

Run Measure(const LogWatch& watch, PaintCount& count) {
  const int before = watch.Lines();
  count.paints = 0;
  const double cpu = ThreadCpuUs();
  const auto start = Clock::now();
  Serve(1000);
  const int lines = std::max(1, watch.Lines() - before);
  return {lines / Seconds(Clock::now() - start), count.paints, (ThreadCpuUs() - cpu) / lines};
}

}  // namespace

void HoldSection(const Options& options) {
  ShowMainWindow();
  LogWatch watch;
  logfield::Edit& memo = *MainForm->ResultMemo;
  PaintCount count(memo.viewport());
  for (int i = 0; i < 4; ++i) QTest::mouseClick(MainForm->LaunchButton, Qt::LeftButton);
  Serve(500);
  // Back to back, so that the machine's other load falls on both alike.
  std::vector<double> following, held, ratios, heldPaints, followingPaints, cpuOn, cpuOff;
  const auto followingSecond = [&] {
    memo.setFollowNewLines(true);
    Serve(200);
    return Measure(watch, count);
  };
  const auto heldSecond = [&] {
    memo.setFollowNewLines(true);  // from the end, as a user scrolls back
    Serve(100);
    memo.scrollToLine(memo.lineCount() / 2);
    memo.setFollowNewLines(false);
    Serve(200);
    return Measure(watch, count);
  };
  for (int pair = 0; pair < options.holdPairs; ++pair) {
    // Which comes first alternates: neither gets the other's aftermath.
    Run on, off;
    if (pair % 2 == 0) {
      on = followingSecond();
      off = heldSecond();
    } else {
      off = heldSecond();
      on = followingSecond();
    }
    following.push_back(on.rate);
    held.push_back(off.rate);
    ratios.push_back(off.rate / on.rate);
    followingPaints.push_back(on.paints);
    cpuOn.push_back(on.cpuUs);
    cpuOff.push_back(off.cpuUs);
    heldPaints.push_back(off.paints);
  }
  Report("hold: relay, 4 workers, following, lines/s", Spread(following, 0), "-", true);
  Report("hold: relay, 4 workers, held, lines/s", Spread(held, 0), "-", true);
  const double ratio = Median(ratios);
  Report("hold: held / following, pairs of 1 s", Spread(ratios, 3), ">= 0.95", ratio >= 0.95);
  // The main thread's own cost, which the other processes on the cores
  // disturb less than the rate.
  Report("hold: main thread's CPU per line, following / held, us",
         Spread(cpuOn, 2) + " / " + Spread(cpuOff, 2), "-", true);
  Report("hold: text paints in a second, following", Spread(followingPaints, 0), "-", true);
  const double paints = Median(heldPaints);
  Report("hold: text paints in a second, held, lines below the view", Spread(heldPaints, 0), "0",
         paints == 0);
  Note(std::to_string(options.holdPairs) + " pairs; " + std::to_string(memo.newLinesBelow()) +
       " lines below the held view at the end");
  Leave();
}

}  // namespace bench
