// A day at full speed: what a log of 10^7 and 10^8 lines costs in resident
// memory, what an append costs when it is that long, the worst single
// append on the way, and reading it: a jump to its middle, select-all.
#include "Sections.h"

#include "Probe.h"

#include <app/MainUnit.h>
#include <app/ResultLog.h>
#include <device/DeviceIndex.h>
#include <device/LogText.h>
#include <text/BlockReader.h>
#include <text/LineStore.h>

#include <QCoreApplication>
#include <QScrollBar>
#include <QTest>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include <time.h>

namespace bench {
namespace {

double Us(Clock::duration d) {
  return Seconds(d) * 1e6;
}

double Ms(Clock::duration d) {
  return Seconds(d) * 1e3;
}

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Four workers streaming at full speed: each alternates its two lines, and
// the relay brings them in whatever order the threads happen to run.
class StreamPattern {
 public:
  const QString& Next() {
    const auto w = static_cast<std::size_t>(random_() % 4);
    reading_[w] = !reading_[w];
    return reading_[w] ? kReading : kRead;
  }

 private:
  const QString kReading = ReadingLine();
  const QString kRead = BytesReadLine(BulkBlockSize);
  std::mt19937 random_{1};
  std::array<bool, 4> reading_{};
};

// What a long run of rehearsed faults and notes leaves: error lines with
// statuses of every size, device lines, and now and then typed text.
class VariedPattern {
 public:
  QString Next() {
    const int r = static_cast<int>(random_() % 100);
    if (r < 40) return ErrorLine(random_() % 100000, "AWU_GenericBulkIn");
    if (r < 60) return ErrorLine(random_() % 100000, "IOCTL_ADAPT_ABORT_PIPE");
    if (r < 70) return DeviceFoundLine(random_() % 32);
    if (r < 80) return BytesReadLine(random_() % 513);
    if (r < 90) return LaunchingLine();
    // Typed: a note with a time and a word or two.
    return QStringLiteral("note %1:%2 run %3 \u00e9tat ok")
        .arg(random_() % 24)
        .arg(random_() % 60, 2, 10, QLatin1Char('0'))
        .arg(random_() % 1000);
  }

 private:
  std::mt19937 random_{2};
};

// What the lines' times cost packed, at a tick of a millisecond and of a
// microsecond: the same stream of lines stored with times of a cadence, less
// the same stored with one time for all (the text alone).
struct TimeCost {
  double ms = 0;
  double us = 0;
};

template <class NextGap>
TimeCost TimesCost(qsizetype count, NextGap gap) {
  auto packed = [&](std::int64_t tick, bool vary) {
    logfield::StoreLimits limits;
    limits.timeTick = tick;
    limits.spareOpen = 0;
    limits.repackAfter = -1;  // what sealing gives
    logfield::LineStore store(limits);
    StreamPattern stream;
    auto at = std::chrono::system_clock::now();
    std::mt19937 random(3);
    for (qsizetype i = 0; i < count; ++i) {
      if (vary) at += gap(random);
      store.Insert(store.End(), stream.Next() + QLatin1Char('\n'), at);
    }
    return static_cast<double>(store.Memory().sealedBytes) / static_cast<double>(count);
  };
  const double text = packed(1000, false);
  return {packed(1000, true) - text, packed(1, true) - text};
}

// Appends as a relay does, with the loop's turn after each line.
template <class Pattern>
double PerLineUs(Pattern& pattern, int count) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    TheLog().Append(pattern.Next());
    QCoreApplication::processEvents();
  }
  return Us(Clock::now() - start) / count;
}

struct Fill {
  double worstAppendMs = 0;
  double worstAppendCpuMs = 0;  // of the appends that took over 1 ms
  double worstTurnMs = 0;
  double linesPerSecond = 0;
  qsizetype worstAt = 0;
  qsizetype over1Ms = 0;  // appends that took longer
  qsizetype over5Ms = 0;
};

// Appends up to target lines, a loop turn every 1,000 (as the relay's batches
// give one), and times every append and every turn.
template <class Pattern>
Fill FillTo(Pattern& pattern, qsizetype target) {
  Fill fill;
  logfield::Edit& memo = *MainForm->ResultMemo;
  const qsizetype from = memo.lineCount();
  const auto start = Clock::now();
  for (qsizetype line = from; line < target; ++line) {
    const QString& text = pattern.Next();
    const double c0 = ThreadCpuMs();
    const auto t0 = Clock::now();
    TheLog().Append(text);
    const auto t1 = Clock::now();
    const double wall = Ms(t1 - t0);
    fill.over1Ms += wall > 1 ? 1 : 0;
    fill.over5Ms += wall > 5 ? 1 : 0;
    if (wall > fill.worstAppendMs) {
      fill.worstAppendMs = wall;
      fill.worstAt = line;
    }
    // Over a millisecond: was it the append, or another process on the core?
    if (wall > 1) fill.worstAppendCpuMs = std::max(fill.worstAppendCpuMs, ThreadCpuMs() - c0);
    if (line % 1000 == 0) {
      QCoreApplication::processEvents();
      fill.worstTurnMs = std::max(fill.worstTurnMs, Ms(Clock::now() - t1));
    }
  }
  fill.linesPerSecond = static_cast<double>(target - from) / Seconds(Clock::now() - start);
  return fill;
}

double BytesPerLine(std::uint64_t empty, qsizetype lines) {
  return (static_cast<double>(ResidentBytes()) - static_cast<double>(empty)) /
         static_cast<double>(lines);
}

// Every block of the log unpacked once on this thread, as a search or a
// save unpacks them, in ms (median of 5).
double ReadEveryBlockMs(const logfield::LineStore& store) {
  const logfield::LineStore::Snapshot snap = store.TakeSnapshot();
  logfield::BlockReader reader;
  std::vector<double> runs;
  for (int r = 0; r < 5; ++r) {
    const auto t0 = Clock::now();
    qsizetype units = 0;
    for (std::size_t b = 0; b < snap.blocks.size(); ++b) {
      const std::optional<logfield::LineView> text = reader.Text(snap, b);
      units += text ? text->size() : 0;
    }
    runs.push_back(Ms(Clock::now() - t0));
    // Blocks meet at a line break of their own.
    const auto breaks = static_cast<qsizetype>(snap.blocks.size()) - 1;
    if (units + breaks != store.Size()) Note("a block read as damaged");
  }
  return Median(runs);
}

// The main window with an empty log, settled; its resident memory then.
std::uint64_t EmptyLog() {
  ShowMainWindow();
  MainForm->ResultMemo->clear();
  Serve(300);
  return ResidentBytes();
}

// The resolution of the times chosen by what it costs: a relay at full
// speed (a line every few microseconds, as the fill above) and a device
// read every millisecond or so, with the scheduler's jitter.
void TimesSection() {
  constexpr qsizetype kLines = 400000;
  using std::chrono::microseconds;
  const TimeCost fast = TimesCost(
      kLines, [](std::mt19937& r) { return microseconds(3 + static_cast<int>(r() % 4)); });
  const TimeCost paced = TimesCost(
      kLines, [](std::mt19937& r) { return microseconds(900 + static_cast<int>(r() % 200)); });
  Report("times packed, a line every 3-6 us, bytes/line at ms / us",
         Fixed(fast.ms, 3) + " / " + Fixed(fast.us, 3), "-", true);
  Report("times packed, a line every 0.9-1.1 ms, bytes/line at ms / us",
         Fixed(paced.ms, 3) + " / " + Fixed(paced.us, 3), "-", true);
}

}  // namespace

void StorageSection(const Options& options) {
  const std::uint64_t empty = EmptyLog();
  logfield::Edit& memo = *MainForm->ResultMemo;
  StreamPattern stream;
  const double early = PerLineUs(stream, 10000);

  const qsizetype big = options.storageLines;
  const qsizetype tenth = std::max<qsizetype>(big / 10, 20000);
  Fill fill = FillTo(stream, tenth);
  Serve(200);
  Report("stream, bytes/line at " + std::to_string(tenth) + " lines",
         Fixed(BytesPerLine(empty, tenth), 2), "-", true);
  const Fill rest = FillTo(stream, big);
  fill.worstAppendCpuMs = std::max(fill.worstAppendCpuMs, rest.worstAppendCpuMs);
  fill.over1Ms += rest.over1Ms;
  fill.over5Ms += rest.over5Ms;
  if (rest.worstAppendMs > fill.worstAppendMs) {
    fill.worstAppendMs = rest.worstAppendMs;
    fill.worstAt = rest.worstAt;
  }
  fill.worstTurnMs = std::max(fill.worstTurnMs, rest.worstTurnMs);
  Serve(200);
  const double perLine = BytesPerLine(empty, big);
  Report("stream, bytes/line at " + std::to_string(big) + " lines", Fixed(perLine, 2),
         "<= 1 (aim 0.5)", perLine <= 1.0);
  Note("filled at " + Fixed(rest.linesPerSecond, 0) + " lines/s; resident " +
       std::to_string(empty >> 20) + " MiB empty, " + std::to_string(ResidentBytes() >> 20) +
       " MiB full");
  CatchUpRepack(memo.lines(), "stream");
  Serve(200);
  const double repacked = BytesPerLine(empty, big);
  Report("stream, bytes/line at " + std::to_string(big) + " lines, the repack caught up",
         Fixed(repacked, 3), "<= 0.3", repacked <= 0.3);

  const double late = PerLineUs(stream, 10000);
  Report("append, first 10,000 lines, us/line", Fixed(early, 2), "-", true);
  Report("append, 10,000 lines at " + std::to_string(big) + ", us/line", Fixed(late, 2), "-", true);
  Report("append, late / early", Fixed(late / early, 2), "<= 1.25", late / early <= 1.25);
  Report("worst single append while filling, ms", Fixed(fill.worstAppendMs, 3), "<= 5",
         fill.worstAppendMs <= 5);
  Report("worst single append, main thread's CPU, ms", Fixed(fill.worstAppendCpuMs, 3), "<= 5",
         fill.worstAppendCpuMs <= 5);
  Note(std::to_string(fill.over1Ms) + " appends took over 1 ms, " + std::to_string(fill.over5Ms) +
       " over 5 ms; the worst at line " + std::to_string(fill.worstAt) +
       "; worst loop turn (a paint of the end) while filling: " + Fixed(fill.worstTurnMs, 2) +
       " ms");

  // The scroll bar dragged to places far apart, each painted at once: every
  // one reads blocks that are packed.
  Serve(100);
  QScrollBar* bar = memo.verticalScrollBar();
  std::vector<double> jumps;
  for (double at : {0.5, 0.25, 0.75, 0.1, 0.9, 0.33, 0.66}) {
    const auto t0 = Clock::now();
    bar->setValue(static_cast<int>(bar->minimum() + (bar->maximum() - bar->minimum()) * at));
    memo.viewport()->repaint();
    jumps.push_back(Ms(Clock::now() - t0));
  }
  const double jump = Median(jumps);
  Report("jump to the middle and paint, ms (median of 7)", Fixed(jump, 2), "<= 50", jump <= 50);

  memo.setFocus();
  std::vector<double> selects;
  for (int i = 0; i < 5; ++i) {
    memo.setCaret(memo.endPos());
    QCoreApplication::processEvents();
    const auto t0 = Clock::now();
    QTest::keyClick(&memo, Qt::Key_A, Qt::ControlModifier);
    memo.viewport()->repaint();
    selects.push_back(Ms(Clock::now() - t0));
  }
  const double select = Median(selects);
  Report("select-all and paint, ms (median of 5)", Fixed(select, 2), "<= 50", select <= 50);
  TimesSection();
  Leave();
}

void VariedSection(const Options& options) {
  const std::uint64_t empty = EmptyLog();
  VariedPattern varied;
  const qsizetype lines = options.variedLines;
  const Fill fill = FillTo(varied, lines);
  Serve(200);
  const double perLine = BytesPerLine(empty, lines);
  Report("varied lines, bytes/line at " + std::to_string(lines) + " lines", Fixed(perLine, 2),
         "<= 6", perLine <= 6);
  Note("filled at " + Fixed(fill.linesPerSecond, 0) + " lines/s; worst single append " +
       Fixed(fill.worstAppendMs, 3) +
       " ms (the main thread's CPU in the worst over 1 ms: " + Fixed(fill.worstAppendCpuMs, 3) +
       " ms) at line " + std::to_string(fill.worstAt) + ", worst loop turn " +
       Fixed(fill.worstTurnMs, 2) + " ms; " + std::to_string(fill.over1Ms) + " appends over 1 ms");
  CatchUpRepack(MainForm->ResultMemo->lines(), "varied");
  Serve(200);
  const double repacked = BytesPerLine(empty, lines);
  Report("varied lines, bytes/line, the repack caught up", Fixed(repacked, 3), "<= 3.5",
         repacked <= 3.5);
  Report("varied lines, every block unpacked once, ms (median of 5)",
         Fixed(ReadEveryBlockMs(MainForm->ResultMemo->lines()), 1), "-", true);
  Leave();
}

}  // namespace bench
