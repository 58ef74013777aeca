// The relay with the journal on, against the relay without it, in pairs
// taken back to back on the same running workers, and what the journal
// costs the main thread per line.
#include "Probe.h"
#include "Sections.h"

#include <app/MainUnit.h>
#include <app/ResultJournal.h>
#include <journal/Journal.h>

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <ctime>
#include <functional>
#include <vector>

namespace bench {
namespace {

std::string Spread(std::vector<double> values, int decimals) {
  std::sort(values.begin(), values.end());
  return Fixed(values[values.size() / 2], decimals) + " (" + Fixed(values.front(), decimals) + "-" +
         Fixed(values.back(), decimals) + ")";
}

// Lines appended and seconds taken over a window, with the journal to FILE
// or without one.
struct Window {
  double lines = 0, seconds = 0, cpu = 0;
};

// The process's CPU time, all its threads: the journal's own included.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void Measure(const LogWatch& watch, const QString& file, Window& sum) {
  if (!file.isEmpty()) OpenJournal(TheLog(), file);
  Serve(50);
  const int before = watch.Lines();
  const auto start = Clock::now();
  const double cpu = CpuSeconds();
  Serve(250);
  sum.cpu += CpuSeconds() - cpu;
  sum.lines += watch.Lines() - before;
  sum.seconds += Seconds(Clock::now() - start);
  CloseJournal();
}

// Each pair is four short windows taken without, with, with, without, so
// that a drift of the shared machine's load favours neither side. The
// pairs without a journal on either side show what the machine's noise
// alone gives. Beside the rates, the CPU time per line (all threads): other
// processes' load stretches it far less than it stretches the rates.
void Pairs(const LogWatch& watch, const QTemporaryDir& dir, int workers, int pairs) {
  for (const char* name : {"relay.log", "relay.log.zst", ""}) {
    const QString file = *name ? dir.filePath(name) : QString();
    std::vector<double> ratios, rates, cpuRatios;
    for (int i = 0; i < pairs; ++i) {
      Window with, without;
      Measure(watch, {}, without);
      Measure(watch, file, with);
      Measure(watch, file, with);
      Measure(watch, {}, without);
      const double rate = with.lines / with.seconds;
      ratios.push_back(rate / (without.lines / without.seconds));
      rates.push_back(rate);
      cpuRatios.push_back((without.cpu / without.lines) / (with.cpu / with.lines));
    }
    const std::string who = std::to_string(workers) + (workers == 1 ? " worker" : " workers");
    const std::string median = "(median of " + std::to_string(pairs) + ")";
    if (!*name) {
      Report("relay, " + who + ", none / none", Spread(ratios, 3), "- " + median, true);
      Report("relay, " + who + ", CPU/line none / none", Spread(cpuRatios, 3), "- " + median, true);
      continue;
    }
    const std::string kind = QString(name).endsWith(".zst") ? ".zst" : "plain";
    Report("relay, " + who + ", journal " + kind + ", lines/s", Spread(rates, 0), "-", true);
    Report("relay, " + who + ", journal " + kind + " / none", Spread(ratios, 3),
           ">= 0.95 " + median, Median(ratios) >= 0.95);
    Report("relay, " + who + ", CPU/line none / " + kind, Spread(cpuRatios, 3), ">= 0.95 " + median,
           Median(cpuRatios) >= 0.95);
  }
}

}  // namespace

void JournalSection(const Options& options) {
  ShowMainWindow();
  LogWatch watch;
  {
    QTemporaryDir dir;
    QTest::mouseClick(MainForm->LaunchButton, Qt::LeftButton);
    Serve(300);
    Pairs(watch, dir, 1, options.journalPairs);
    for (int i = 0; i < 3; ++i) QTest::mouseClick(MainForm->LaunchButton, Qt::LeftButton);
    Serve(300);
    Pairs(watch, dir, 4, options.journalPairs);
    const auto plain = QFileInfo(dir.filePath("relay.log")).size();
    const auto packed = QFileInfo(dir.filePath("relay.log.zst")).size();
    Note("journal files: plain " + std::to_string(plain >> 20) + " MiB, .zst " +
         std::to_string(packed >> 20) + " MiB (" + Fixed(double(plain) / double(packed), 1) +
         "x smaller)");
  }

  // The main thread's part of a journaled line, and what formatting its
  // time would cost it instead: why the journal's thread formats.
  {
    QTemporaryDir dir;
    Journal journal(dir.filePath("cost.log"), {});
    const QString text = QStringLiteral("Reading…");
    constexpr int kLines = 200000;
    const auto at = Journal::Clock::now();
    // The least of five rounds: the machine is shared, and a round that
    // loses the processor says nothing about the code. The first round also
    // faults the queue's memory in, as a running program has.
    auto least = [&](const std::function<void()>& round) {
      double best = 1e9;
      for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        round();
        best = std::min(best, Seconds(Clock::now() - start) / kLines * 1e9);
        Serve(200);
      }
      return best;
    };
    const double enqueue = least([&] {
      for (int i = 0; i < kLines; ++i) journal.Append(at, text);
    });
    const double clock = least([&] {
      [[maybe_unused]] volatile std::int64_t last = 0;
      for (int i = 0; i < kLines; ++i) last = Journal::Clock::now().time_since_epoch().count();
    });
    qsizetype bytes = 0;
    const double format = least([&] {
      bytes = 0;
      for (int i = 0; i < kLines; ++i) {
        bytes +=
            Journal::Format(at + std::chrono::microseconds(i), Journal::Kind::Program, text).size();
      }
    });
    Report("journal, main thread per line: the clock, ns", Fixed(clock, 0), "-", true);
    Report("journal, main thread per line: the queue, ns", Fixed(enqueue, 0), "-", true);
    Report("journal, formatting a line's time and text, ns", Fixed(format, 0), "-", true);
    Note(std::to_string(bytes / kLines) + " bytes per formatted line");
  }
  Leave();
}

}  // namespace bench
