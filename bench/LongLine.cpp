// One line of 10 MiB in the result log, the caret on it: what a key, a
// caret blink, End and Home, scrolling to either end and closing the window
// cost on the main thread. Every figure includes the paint that follows.
#include "Probe.h"
#include "Sections.h"

#include <app/MainUnit.h>

#include <QApplication>
#include <QScrollBar>
#include <QTest>

#include <algorithm>
#include <ctime>
#include <functional>
#include <vector>

namespace bench {
namespace {

constexpr qsizetype kLineChars = qsizetype{10} << 20;

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Spread {
  double median, max;
};

Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.back()};
}

std::string Ms(const Spread& s) {
  return Fixed(s.median, 2) + " ms (max " + Fixed(s.max, 2) + ")";
}

// Milliseconds of an action and the events (the paint) it leaves behind.
double Timed(const std::function<void()>& action) {
  const auto start = Clock::now();
  action();
  QCoreApplication::processEvents();
  return Seconds(Clock::now() - start) * 1000.0;
}

Spread Repeated(int times, const std::function<void()>& action) {
  std::vector<double> ms;
  for (int i = 0; i < times; ++i) ms.push_back(Timed(action));
  return SpreadOf(ms);
}

// The main thread's time while the caret blinks by itself, per blink; the
// loop's own wake-ups are in it too.
double IdlePerBlink() {
  const int blinks = 10;
  const double before = ThreadCpuMs();
  Serve(blinks * std::max(1, QApplication::cursorFlashTime() / 2));
  return (ThreadCpuMs() - before) / blinks;
}

void Run(const char* kind, const QString& unit) {
  TMemo& memo = *MainForm->ResultMemo;
  memo.clear();
  QString line;
  line.reserve(kLineChars);
  while (line.size() + unit.size() <= kLineChars) line += unit;
  const std::string name = std::string("long line (") + kind + ")";

  memo.setFocus();
  const double paste = Timed([&] {
    memo.setCaret(memo.endPos());
    memo.insertText(line);
    memo.ensureCursorVisible();
  });
  Report(name + ", paste of 10 MiB", Fixed(paste, 1) + " ms", "-", true);
  Serve(100);

  memo.setCaret({0, line.size() / 2});
  memo.ensureCursorVisible();
  Serve(50);
  // The first edit opens the line's block again, which the storage packed.
  const double first = Timed([&] { QTest::keyClick(&memo, Qt::Key_X); });
  Report(name + ", first key after the paste", Fixed(first, 2) + " ms", "<= 16 ms", first <= 16);
  const Spread key = Repeated(21, [&] { QTest::keyClick(&memo, Qt::Key_X); });
  Report(name + ", key press", Ms(key), "<= 16 ms", key.max <= 16);
  const Spread backspace = Repeated(21, [&] { QTest::keyClick(&memo, Qt::Key_Backspace); });
  Report(name + ", backspace", Ms(backspace), "<= 16 ms", backspace.max <= 16);

  // A blink is the caret's rectangle painted again; main-thread time is
  // the thread's own CPU time, which another process taking the core does
  // not add to.
  std::vector<double> blinkMs;
  for (int i = 0; i < 41; ++i) {
    const double before = ThreadCpuMs();
    memo.viewport()->repaint(memo.cursorRect());
    blinkMs.push_back(ThreadCpuMs() - before);
  }
  const Spread blink = SpreadOf(blinkMs);
  Report(name + ", caret blink", Ms(blink), "<= 1 ms", blink.max <= 1);
  if (memo.hasFocus()) {
    const double withLine = IdlePerBlink();
    Report(name + ", main thread per blink, idle", Fixed(withLine, 3) + " ms", "<= 1 ms",
           withLine <= 1);
  } else {
    Note("the log has no focus here: no idle blink figure");
  }

  std::vector<double> ends, homes;
  for (int i = 0; i < 11; ++i) {
    ends.push_back(Timed([&] { QTest::keyClick(&memo, Qt::Key_End); }));
    homes.push_back(Timed([&] { QTest::keyClick(&memo, Qt::Key_Home); }));
  }
  const Spread end = SpreadOf(ends), home = SpreadOf(homes);
  Report(name + ", End", Ms(end), "<= 16 ms", end.max <= 16);
  Report(name + ", Home", Ms(home), "<= 16 ms", home.max <= 16);

  QScrollBar* h = memo.horizontalScrollBar();
  std::vector<double> rights, lefts;
  for (int i = 0; i < 11; ++i) {
    rights.push_back(Timed([&] { h->setValue(h->maximum()); }));
    lefts.push_back(Timed([&] { h->setValue(0); }));
  }
  const Spread right = SpreadOf(rights), left = SpreadOf(lefts);
  Report(name + ", scroll to the right end", Ms(right), "<= 16 ms", right.max <= 16);
  Report(name + ", scroll to the left end", Ms(left), "<= 16 ms", left.max <= 16);
}

}  // namespace

void LongLineSection() {
  ShowMainWindow();
  MainForm->activateWindow();
  Serve(100);
  MainForm->ResultMemo->setFocus();
  if (MainForm->ResultMemo->hasFocus()) {
    Report("empty log, main thread per blink, idle", Fixed(IdlePerBlink(), 3) + " ms", "-", true);
  }
  Run("code page 1252", QStringLiteral("Read 200B. Reading\u2026 "));
  Run("UTF-16", QStringLiteral("Read 200B. \u2192 Reading\u2026 "));
  // Closing with the long line in the log: what the program does from the
  // close until its window and log are gone.
  const double close = Timed([] {
    MainForm->close();
    QCoreApplication::processEvents();
    delete MainForm;
  });
  Report("long line, close to the window gone", Fixed(close, 1) + " ms", "<= 100 ms", close <= 100);
  Leave();
}

}  // namespace bench
