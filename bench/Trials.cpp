// The trial runner on the real window and the simulated device (reads wait
// until aborted): trials per second, the main thread's longest stretch during
// a run, memory per trial over a long run, and the runner's abort-to-end
// time against the library's own trace of the same reads.
#include "Probe.h"
#include "Sections.h"

#include <app/MainUnit.h>
#include <trials/TrialRunner.h>
#include <trials/WindowTrials.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <ctime>

#include <unistd.h>

namespace bench {
namespace {

const trials::TrialSummary& RunTrials(trials::TrialRunner& runner,
                                      const trials::TrialSettings& settings) {
  runner.Start(settings);
  ServeUntil([&] { return !runner.Running(); }, 24 * 3600 * 1000);
  return runner.Summary();
}

// At settle 0 the abort may come before the worker is back in its read,
// which then waits for good (the tool's own race): going on past those with
// a short deadline keeps the run going.
trials::TrialSettings Settings(int trials, int workers, int settleMs, int deadlineMs) {
  trials::TrialSettings s;
  s.trials = trials;
  s.workers = workers;
  s.settleMs = settleMs;
  s.deadlineMs = deadlineMs;
  s.keepGoing = true;
  return s;
}

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Every turn of the main thread's event loop, by a 0 ms timer: the longest
// time between two, in wall time and in the thread's own CPU time.
struct TurnWatch {
  TurnWatch() {
    tick.setInterval(0);
    QObject::connect(&tick, &QTimer::timeout, [this] {
      const auto now = Clock::now();
      const double nowCpu = ThreadCpuMs();
      const double wall = Seconds(now - last) * 1000.0;
      if (wall > longestMs) {
        longestMs = wall;
        cpuMs = nowCpu - lastCpu;
      }
      last = now;
      lastCpu = nowCpu;
    });
    last = Clock::now();
    lastCpu = ThreadCpuMs();
    tick.start();
  }
  QTimer tick;
  Clock::time_point last;
  double lastCpu = 0;
  double longestMs = 0;
  double cpuMs = 0;
};

std::string ProgramPath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "pipeabort";
  const std::string self(path, static_cast<std::size_t>(n));
  return self.substr(0, self.rfind('/') + 1) + "pipeabort";
}

// The real program with --trials and the library's trace at level 3: the
// runner's median abort to end against the trace's median of "back X ms
// after the abort" for the same reads.
void AgainstTheTrace(int trials) {
  QTemporaryDir dir;
  const QString report = dir.filePath("trials.xml");
  QProcess program;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("AIOUSB_DEBUG", "3");
  environment.insert("AIOUSB_SIM_STREAM", "off");
  program.setProcessEnvironment(environment);
  program.setStandardErrorFile(dir.filePath("trace.txt"));
  program.start(QString::fromStdString(ProgramPath()),
                {"--trials", QString::number(trials), "--settle", "2", "--keep-going", "--deadline",
                 "100", "--report", report});
  if (!program.waitForFinished(-1)) {
    Note("the program with the trace did not run");
    return;
  }
  QFile summaryFile(dir.filePath("trials.json"));
  QFile traceFile(dir.filePath("trace.txt"));
  if (!summaryFile.open(QIODevice::ReadOnly) || !traceFile.open(QIODevice::ReadOnly)) {
    Note("no report or trace from the program");
    return;
  }
  const QJsonObject summary = QJsonDocument::fromJson(summaryFile.readAll()).object();
  const double runnerP50 = summary["abort_to_end_us"].toObject()["p50"].toDouble() / 1000.0;
  std::vector<double> back;
  const QRegularExpression after(QStringLiteral("back ([0-9.]+) ms after the abort"));
  while (!traceFile.atEnd()) {
    const auto match = after.match(QString::fromUtf8(traceFile.readLine()));
    if (match.hasMatch()) back.push_back(match.captured(1).toDouble());
  }
  if (back.empty()) {
    Note("the trace holds no read ended by an abort");
    return;
  }
  const double traceP50 = Median(back);
  Report("abort to end: runner p50 / trace p50, ms",
         Fixed(runnerP50, 3) + " / " + Fixed(traceP50, 3) + " (" + std::to_string(back.size()) +
             " reads)",
         "within 0.1", std::abs(runnerP50 - traceP50) <= 0.1);
}

}  // namespace

void TrialsSection(const Options& options) {
  ShowMainWindow();
  trials::TrialRunner runner(trials::TargetOf(*MainForm), TheLog());
  RunTrials(runner, Settings(300, 1, 1, 50));  // warm: threads, stacks, the log's first blocks

  for (const int settle : {0, 1}) {
    for (const int workers : {1, 4}) {
      const int deadline = settle == 0 ? 5 : 50;
      std::vector<double> rates, work, hung;
      for (int i = 0; i < 3; ++i) {
        const auto& s =
            RunTrials(runner, Settings(options.trialRateTrials, workers, settle, deadline));
        rates.push_back(s.run / s.seconds);
        // Without the waits the settings ask for: the runner's own pace.
        const double waits = (s.Count(trials::Verdict::Hung) * deadline + s.run * settle) / 1000.0;
        work.push_back(s.run / (s.seconds - waits));
        hung.push_back(100.0 * s.Count(trials::Verdict::Hung) / s.run);
      }
      const std::string name = "trials/s, " + std::to_string(workers) + " worker" +
                               (workers == 1 ? "" : "s") + ", settle " + std::to_string(settle);
      Report(name, Fixed(Median(rates), 0) + " (" + Range(rates, 0) + ")",
             workers == 1 && settle == 0 ? ">= 1000" : "-",
             workers > 1 || settle > 0 || Median(rates) >= 1000);
      Note("without the settle and the hung trials' " + std::to_string(deadline) +
           " ms deadlines: " + Fixed(Median(work), 0) + " trials/s (" + Range(work, 0) +
           "); hung (the abort before the read): " + Fixed(Median(hung), 1) + " % (" +
           Range(hung, 1) + "); " + std::to_string(options.trialRateTrials) +
           " trials a run, median of 3");
    }
  }

  // The longest time between two turns of the event loop, and how much of
  // it the main thread itself spent on the processor: on a loaded machine a
  // long stretch with little CPU is the scheduler's, not the program's.
  std::vector<double> stretches, cpu;
  for (int i = 0; i < 3; ++i) {
    TurnWatch turns;
    RunTrials(runner, Settings(options.trialRateTrials, 4, 1, 50));
    stretches.push_back(turns.longestMs);
    cpu.push_back(turns.cpuMs);
  }
  Report("trials, 4 workers: main thread's longest busy stretch, ms",
         Fixed(Median(stretches), 1) + " (" + Range(stretches, 1) + ")", "<= 16",
         Median(stretches) <= 16);
  Note("the main thread's CPU within those stretches: " + Range(cpu, 1) + " ms");

  // Memory: what a long run leaves, its log included, once the workers'
  // threads are gone.
  const int initialThreads = ThreadCount();
  Serve(200);
  const std::uint64_t before = ResidentBytes();
  const auto& s = RunTrials(runner, Settings(options.memoryTrials, 1, 1, 50));
  ServeUntil([&] { return ThreadCount() <= initialThreads; }, 5000);
  Serve(200);
  const std::uint64_t after = ResidentBytes();
  const double perTrial =
      (static_cast<double>(after) - static_cast<double>(before)) / options.memoryTrials;
  Report("memory per trial over " + std::to_string(options.memoryTrials) + " trials, bytes",
         Fixed(perTrial, 1), "<= 100", perTrial <= 100);
  Note("resident " + Fixed(before / 1048576.0, 1) + " -> " + Fixed(after / 1048576.0, 1) +
       " MiB in " + Fixed(s.seconds, 1) + " s; " + std::to_string(s.Count(trials::Verdict::Hung)) +
       " hung; log " + std::to_string(MainForm->ResultMemo->lineCount()) + " lines");

  AgainstTheTrace(options.traceTrials);
  Leave();
}

}  // namespace bench
