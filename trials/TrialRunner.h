// The trial runner: the user's own path through the three commands, repeated
// and timed. A trial clicks "Launch Bulk" once per worker, waits until each
// new worker has said "Reading…", waits the settle time, clicks "Abort Pipe"
// and waits until each worker has said "Bulk read thread done." or the
// deadline has passed; then it judges the trial. It only clicks and listens:
// driven by the log's lines and by timers, it never holds the main thread.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class ResultLog;

namespace trials {

using Clock = std::chrono::steady_clock;

// Exit statuses of a run from the command line, besides 0 (every trial
// ended) and the program's own.
inline constexpr int kExitHung = 4;      // a trial left a worker waiting in its read
inline constexpr int kExitError = 5;     // a trial met an error line, none hung
inline constexpr int kExitMissed = 6;    // an abort found no read pending, none hung or failed
inline constexpr int kExitCutShort = 7;  // the run ended before its last trial, all else clean

struct TrialSettings {
  int trials = 1000;
  int workers = 1;
  int settleMs = 0;
  int deadlineMs = 1000;
  bool resolveEach = false;
  bool keepGoing = false;  // a hang does not stop the run
};

enum class Verdict : std::uint8_t { Ended, Error, Hung, Missed };
const char* VerdictName(Verdict verdict);

// What the runner clicks: the window's buttons, by program.
struct TrialTarget {
  std::function<void()> resolve;
  std::function<void()> launch;
  std::function<void()> abort;
  // The number of the last worker made, and that of the worker whose line is
  // being appended (0 for a line appended directly).
  std::function<std::uint64_t()> lastWorker;
  std::function<std::uint64_t()> relayingWorker;
};

// A trial as the report gives it.
struct TrialRow {
  std::uint32_t slowestUs = 0;  // its slowest worker's abort to end; ended workers only
  Verdict verdict = Verdict::Ended;
};

struct NotEnded {
  int trial;
  Verdict verdict;
  QString detail;  // the runner's line without its "Trial i of N: "
};

struct TrialSummary {
  TrialSettings settings;
  int run = 0;  // trials judged
  int counts[4] = {0, 0, 0, 0};
  enum class Stop { None, Hang, User, CutShort } stop = Stop::None;
  double seconds = 0;
  // Abort to end of every ended worker, microseconds.
  std::uint32_t p50 = 0, p90 = 0, p99 = 0, max = 0;
  int slowestTrial = 0;  // 0: no worker ended
  std::vector<TrialRow> rows;
  std::vector<NotEnded> notEnded;
  std::chrono::system_clock::time_point started;

  int Count(Verdict v) const { return counts[static_cast<int>(v)]; }
  int ExitStatus() const;
  // The run's last line in the log.
  QString Line() const;
};

// The p-th percentile (0 < p <= 100) of the values by the nearest rank.
std::uint32_t Percentile(std::vector<std::uint32_t>& values, double p);

class TrialRunner : public QObject {
 public:
  // Listens to the log from now until its end.
  TrialRunner(TrialTarget target, ResultLog& log);
  ~TrialRunner() override;

  // Starts a run on the next turn of the event loop; false while one runs.
  bool Start(const TrialSettings& settings);
  // Ends the run once the current trial is judged.
  void Stop();
  // Ends the run now, without judging the current trial: the program ends.
  void CutShort();
  bool Running() const { return phase_ != Phase::Idle; }

  // While a run goes and after it: the trials judged so far.
  int TrialsRun() const { return summary_.run; }
  // The number of the trial under way, or 0 between trials and runs.
  int TrialInProgress() const { return Running() && trial_ > summary_.run ? trial_ : 0; }
  const TrialSummary& Summary() const { return summary_; }
  double Elapsed() const;

  // The runner's own lines as they go to the log (the command line prints them).
  std::function<void(const QString& line)> OnLine;
  // After the run's last line.
  std::function<void()> OnFinished;

 private:
  // Late: a line came after the deadline; the trial is judged next.
  enum class Phase { Idle, Starting, Reading, Settling, Ending, Late, Sweeping };

  struct Worker {
    std::uint64_t number = 0;
    bool reading = false;  // said "Reading…"
    bool done = false;     // said "Bulk read thread done."
    bool readOn = false;   // read data or read again after the abort
    QString readOnLine;    // the line that showed it
    QString error;         // its error line
    QString lastLine;
    Clock::time_point lastAt;
    std::optional<std::uint32_t> endUs;
  };

  void Heard(const QString& line);
  Worker* Find(std::uint64_t number);
  void NextTrial();
  void Abort();
  void DeadlinePassed();
  void Sweep();
  void Judge();
  void Finish();
  void Say(const QString& line);
  // A click by program; an exception becomes the trial's error.
  void Click(const std::function<void()>& click, const char* what);
  bool AllReading() const;
  bool AllSettled() const;  // every worker done or reading on

  TrialTarget target_;
  ResultLog& log_;
  TrialSettings settings_;
  TrialSummary summary_;
  std::vector<std::uint32_t> times_;  // every ended worker's abort to end, microseconds

  Phase phase_ = Phase::Idle;
  bool stopAsked_ = false;
  int trial_ = 0;                                   // counted from 1
  std::uint64_t firstWorker_ = 0, lastWorker_ = 0;  // this trial's, by number
  std::vector<Worker> workers_;
  QStringList errors_;  // error lines the commands wrote in this trial
  Clock::time_point runStart_;
  Clock::time_point abortAt_;
  Clock::time_point deadlineAt_;
  bool aborted_ = false;
  bool saying_ = false;

  QTimer step_;      // the next step, on a later turn of the event loop
  QTimer deadline_;  // the trial's deadline
  std::function<void()> next_;
};

}  // namespace trials
