/*
 * Runs the trials as a state machine whose state is phase_. NextTrial launches the workers, Heard
 * turns their log lines into flags and decides when the phase is over, Abort stamps the time and
 * clicks, Judge adds the verdict to the summary, and Finish works out the percentiles. Heard never
 * runs a step itself: it puts it in next_ and starts step_, so that the relay under way returns
 * first. next_ holds a single step, and setting it replaces the one before. A phase that ends
 * early must stop deadline_, or the old deadline would strike in the next phase.
 */
#include "TrialRunner.h"

#include <app/ResultLog.h>
#include <device/LogText.h>

#include <algorithm>
#include <cmath>
#include <exception>

namespace trials {
namespace {

// Signed: negative when the second time is the earlier one, which is how SinceAbort chooses
// between "before" and "after".
double MsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

QString Ms(double ms) {
  return QString::number(ms, 'f', 3) + QStringLiteral(" ms");
}

// "since 0.052 ms before the abort", "since 1.200 ms after the abort"
QString SinceAbort(Clock::time_point at, Clock::time_point abortAt) {
  const double ms = MsBetween(abortAt, at);
  return QStringLiteral("since ") + Ms(std::abs(ms)) +
         (ms < 0 ? QStringLiteral(" before the abort") : QStringLiteral(" after the abort"));
}

}  // namespace

// These words are also the keys of the JSON counts and the types in the XML, so changing one
// changes both report formats.
const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Ended:
      return "ended";
    case Verdict::Error:
      return "error";
    case Verdict::Hung:
      return "hung";
    case Verdict::Missed:
      return "missed";
  }
  return "?";
}

// Example with 4 values: p 50 gives rank 2, the second smallest, and p 99 gives ceil(3.96) = 4,
// the largest. The clamp keeps the rank within 1 to the size. nth_element reorders the caller's
// vector but loses nothing, so further calls on the same vector stay right. An empty vector gives
// 0.
std::uint32_t Percentile(std::vector<std::uint32_t>& values, double p) {
  if (values.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * values.size()));
  const std::size_t index = std::clamp<std::size_t>(rank, 1, values.size()) - 1;
  std::nth_element(values.begin(), values.begin() + index, values.end());
  return values[index];
}

// The order is the ranking: one hung trial among twenty missed ones still gives kExitHung. A short
// run counts only when nothing worse happened, whether the user or the program's end stopped it.
int TrialSummary::ExitStatus() const {
  if (Count(Verdict::Hung)) return kExitHung;
  if (Count(Verdict::Error)) return kExitError;
  if (Count(Verdict::Missed)) return kExitMissed;
  if (run < settings.trials) return kExitCutShort;
  return 0;
}

QString TrialSummary::Line() const {
  QString line = QStringLiteral("Trials: %1 of %2 run in %3 s")
                     .arg(run)
                     .arg(settings.trials)
                     .arg(QString::number(seconds, 'f', 2));
  if (stop == Stop::Hang) line += QStringLiteral(", stopped by a hang");
  if (stop == Stop::User) line += QStringLiteral(", stopped by the user");
  if (stop == Stop::CutShort) line += QStringLiteral(", cut short");
  line += QStringLiteral(": %1 ended, %2 error, %3 hung, %4 missed")
              .arg(Count(Verdict::Ended))
              .arg(Count(Verdict::Error))
              .arg(Count(Verdict::Hung))
              .arg(Count(Verdict::Missed));
  // No trial has number 0, so 0 means there are no times to print.
  if (slowestTrial == 0) return line + QStringLiteral("; no worker ended.");
  return line + QStringLiteral(
                    "; abort to end p50 %1 \u00B5s, p90 %2 \u00B5s, p99 %3 \u00B5s, "
                    "max %4 \u00B5s (trial %5).")
                    .arg(p50)
                    .arg(p90)
                    .arg(p99)
                    .arg(max)
                    .arg(slowestTrial);
}

TrialRunner::TrialRunner(TrialTarget target, ResultLog& log)
    : target_(std::move(target)), log_(log) {
  step_.setSingleShot(true);
  step_.setTimerType(Qt::PreciseTimer);
  deadline_.setSingleShot(true);
  // A coarse timer may fire up to 5 % early: a deadline is a deadline.
  deadline_.setTimerType(Qt::PreciseTimer);
  // The step is taken out of next_ before it runs, because most steps set next_ again. Called in
  // place, a step would overwrite the very function that is running.
  connect(&step_, &QTimer::timeout, this, [this] {
    if (next_) std::exchange(next_, nullptr)();
  });
  connect(&deadline_, &QTimer::timeout, this, &TrialRunner::DeadlinePassed);
  log_.OnAppended = [this](const QString& line) { Heard(line); };
}

// The handler holds this object's address, so it must be gone before the runner is. The log has to
// outlive the runner.
TrialRunner::~TrialRunner() {
  log_.OnAppended = nullptr;
}

// Values out of range are raised to the least that works, such as 0 workers to 1 or a settle time
// of -5 to 0. The summary gets the corrected copy, so the reports show what was really used.
bool TrialRunner::Start(const TrialSettings& settings) {
  if (Running()) return false;
  settings_ = settings;
  settings_.trials = std::max(settings_.trials, 1);
  settings_.workers = std::max(settings_.workers, 1);
  settings_.settleMs = std::max(settings_.settleMs, 0);
  settings_.deadlineMs = std::max(settings_.deadlineMs, 1);
  summary_ = TrialSummary{};
  summary_.settings = settings_;
  summary_.started = std::chrono::system_clock::now();
  summary_.rows.reserve(static_cast<std::size_t>(settings_.trials));
  times_.clear();
  trial_ = 0;
  stopAsked_ = false;
  phase_ = Phase::Starting;
  runStart_ = Clock::now();
  QString line = QStringLiteral("Trials: %1 of %2 worker%3, settle %4 ms, deadline %5 ms")
                     .arg(settings_.trials)
                     .arg(settings_.workers)
                     .arg(settings_.workers == 1 ? "" : "s")
                     .arg(settings_.settleMs)
                     .arg(settings_.deadlineMs);
  if (settings_.resolveEach) line += QStringLiteral(", a resolve before each");
  if (settings_.keepGoing) line += QStringLiteral(", going on after a hang");
  Say(line + QLatin1Char('.'));
  // The first trial waits for the event loop, so the caller has its answer before any button is
  // clicked.
  next_ = [this] { NextTrial(); };
  step_.start(0);
  return true;
}

// Only sets a flag, which NextTrial reads, so the trial under way still gets its verdict and any
// sweep still ends.
void TrialRunner::Stop() {
  if (Running()) stopAsked_ = true;
}

// The trial under way gets no row, which leaves run below the number asked for. The stop reason
// must be set before Finish, which reads it to skip OnFinished.
void TrialRunner::CutShort() {
  if (!Running()) return;
  summary_.stop = TrialSummary::Stop::CutShort;
  step_.stop();
  deadline_.stop();
  next_ = nullptr;
  Finish();
}

// Counts up while a run goes, then stays at the finished run's length.
double TrialRunner::Elapsed() const {
  if (!Running()) return summary_.seconds;
  return MsBetween(runStart_, Clock::now()) / 1000.0;
}

void TrialRunner::Say(const QString& line) {
  saying_ = true;  // the runner does not listen to itself
  log_.Append(line);
  saying_ = false;
  if (OnLine) OnLine(line);
}

// Clicks are made from timer handlers, and an exception must not escape into Qt's event loop. The
// trial goes on after a failed click, and Judge turns the noted text into an Error verdict.
void TrialRunner::Click(const std::function<void()>& click, const char* what) {
  try {
    click();
  } catch (const std::exception& e) {
    errors_
        << QStringLiteral("the click of %1 failed: %2").arg(what, QString::fromLocal8Bit(e.what()));
  } catch (...) {
    errors_ << QStringLiteral("the click of %1 failed").arg(what);
  }
}

// A worker's number less the first one is its index: with workers 8 to 10, number 9 is at index 1.
// The pointer holds only until the next trial refills the vector.
TrialRunner::Worker* TrialRunner::Find(std::uint64_t number) {
  if (number < firstWorker_ || number > lastWorker_) return nullptr;
  return &workers_[number - firstWorker_];
}

bool TrialRunner::AllReading() const {
  return std::all_of(workers_.begin(), workers_.end(), [](const Worker& w) { return w.reading; });
}

// A worker that read on counts as settled, as this abort has already missed it and waiting longer
// would not change the verdict.
bool TrialRunner::AllSettled() const {
  return std::all_of(workers_.begin(), workers_.end(),
                     [](const Worker& w) { return w.done || w.readOn; });
}

void TrialRunner::NextTrial() {
  if (stopAsked_ || trial_ == settings_.trials) {
    // A stop asked for during the last trial changes nothing: all trials were run, so the run is
    // not marked as stopped.
    if (stopAsked_ && trial_ < settings_.trials) summary_.stop = TrialSummary::Stop::User;
    Finish();
    return;
  }
  ++trial_;
  workers_.clear();
  errors_.clear();
  aborted_ = false;
  phase_ = Phase::Starting;
  if (settings_.resolveEach) Click(target_.resolve, "Resolve diOnly");
  // Must be read before the launches, as the trial's workers are the numbers made between the two
  // readings: with 7 before and 10 after, they are 8 to 10. A launch that made no worker shortens
  // the range, and Judge reports the difference.
  firstWorker_ = target_.lastWorker() + 1;
  for (int i = 0; i < settings_.workers; ++i) Click(target_.launch, "Launch Bulk");
  lastWorker_ = target_.lastWorker();
  workers_.resize(lastWorker_ + 1 - firstWorker_);
  for (std::size_t i = 0; i < workers_.size(); ++i) workers_[i].number = firstWorker_ + i;
  // No line of these workers can have come yet: a handler runs to its end
  // before the main thread serves a relay.
  phase_ = Phase::Reading;
  deadlineAt_ = Clock::now() + std::chrono::milliseconds(settings_.deadlineMs);
  deadline_.start(settings_.deadlineMs);
  // With no worker there is no line to wait for, so the trial is judged at once and not after a
  // whole deadline.
  if (workers_.empty()) {
    next_ = [this] { Judge(); };
    step_.start(0);
  }
}

void TrialRunner::Heard(const QString& line) {
  // In Late the outcome is settled, so further lines must not alter the flags that Judge is about
  // to read.
  if (saying_ || phase_ == Phase::Late) return;
  if (phase_ == Phase::Idle || phase_ == Phase::Starting) {
    if (phase_ == Phase::Starting && line.startsWith(QLatin1String("Error "))) errors_ << line;
    return;
  }
  // Taken first, so the time measured is from the abort's click to the line's arrival in the log,
  // not to the moment the worker's thread ended.
  const Clock::time_point now = Clock::now();
  const std::uint64_t source = target_.relayingWorker();
  if (source == 0) {
    // A command's own line: only its errors matter, and only in the trial.
    if (phase_ != Phase::Sweeping && line.startsWith(QLatin1String("Error "))) errors_ << line;
    return;
  }
  Worker* w = Find(source);
  if (!w) return;  // a worker of an earlier trial, or one the user launched
  // A relay can be served before the deadline timer although both are due. Without this test a
  // worker that ended too late would pass as ended.
  if (phase_ == Phase::Ending && now > deadlineAt_) {
    // Came after the deadline: the worker was still waiting then. Judged on
    // the next turn, never inside a relay.
    deadline_.stop();
    phase_ = Phase::Late;
    next_ = [this] { Judge(); };
    step_.start(0);
    return;
  }
  w->lastLine = line;
  w->lastAt = now;
  if (line == WorkerDoneLine()) {
    w->done = true;
    // Only an end brought about by the abort is timed. A worker done before the abort, or one that
    // read on after it, has no meaningful time and stays unset.
    if (aborted_ && !w->readOn) {
      w->endUs = static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(now - abortAt_).count());
    }
  } else if (line == ReadingLine()) {
    // The same line means two things: before the abort the worker is ready, after it the worker
    // has gone into another read.
    if (aborted_) {
      w->readOn = true;
    } else {
      w->reading = true;
    }
  } else if (line.startsWith(QLatin1String("Error "))) {
    w->error = line;
  } else if (aborted_ && line.startsWith(QLatin1String("Read ")) && line != BytesReadLine(0)) {
    w->readOn = true;
    w->readOnLine = line;
  }

  switch (phase_) {
    case Phase::Reading:
      // The deadline stops here, so the settle time does not count against it and may be the
      // longer of the two.
      if (AllReading()) {
        phase_ = Phase::Settling;
        deadline_.stop();
        next_ = [this] { Abort(); };
        step_.start(settings_.settleMs);
      }
      break;
    case Phase::Ending:
      if (AllSettled()) {
        deadline_.stop();
        next_ = [this] { Judge(); };
        step_.start(0);
      }
      break;
    case Phase::Sweeping:
      // Asks for done alone: workers that read on already satisfy AllSettled, which would end the
      // sweep at once. Setting next_ also drops the sweep's next abort.
      if (std::all_of(workers_.begin(), workers_.end(), [](const Worker& w) { return w.done; })) {
        deadline_.stop();
        next_ = [this] { NextTrial(); };
        step_.start(0);
      }
      break;
    default:
      break;
  }
}

void TrialRunner::Abort() {
  phase_ = Phase::Ending;
  // Set before the click, like the time below, so that a line arriving during the click is already
  // taken as coming after the abort.
  aborted_ = true;
  abortAt_ = Clock::now();
  deadlineAt_ = abortAt_ + std::chrono::milliseconds(settings_.deadlineMs);
  Click(target_.abort, "Abort Pipe");
  // The abort may have taken a while itself: the deadline counts from its click.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlineAt_ - Clock::now());
  // Rounded up, so the timer does not fire before deadlineAt_: with a deadline of 1000 ms and a
  // click that took 300.4 ms, 700 ms are left. A click longer than the deadline gives 0, not a
  // negative interval.
  deadline_.start(static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
  // If every worker was done before the abort or settled during the click, no further line may
  // come to move the trial on, so it is checked here too.
  if (AllSettled()) {
    deadline_.stop();
    next_ = [this] { Judge(); };
    step_.start(0);
  }
}

void TrialRunner::DeadlinePassed() {
  switch (phase_) {
    case Phase::Reading:
    case Phase::Ending:
    case Phase::Late:
      // A step still queued is dropped, or it could judge the same trial again and add a second
      // row for it.
      step_.stop();
      next_ = nullptr;
      Judge();
      break;
    case Phase::Sweeping:
      // The workers that read on are left to a later abort.
      step_.stop();
      next_ = nullptr;
      NextTrial();
      break;
    default:
      break;
  }
}

// Repeats every 2 ms, since one abort may fall between two reads and end nothing. Errors of these
// clicks go to errors_, which NextTrial clears, so they change no verdict.
void TrialRunner::Sweep() {
  if (phase_ != Phase::Sweeping) return;
  Click(target_.abort, "Abort Pipe");
  next_ = [this] { Sweep(); };
  step_.start(2);
}

void TrialRunner::Judge() {
  deadline_.stop();
  const Clock::time_point now = Clock::now();
  const int count = static_cast<int>(workers_.size());
  QStringList errors = errors_;
  QStringList hung, missed;
  bool waiting = false;
  TrialRow row;
  for (int i = 0; i < count; ++i) {
    const Worker& w = workers_[static_cast<std::size_t>(i)];
    const QString who = QStringLiteral("worker %1 of %2").arg(i + 1).arg(settings_.workers);
    if (!w.error.isEmpty()) errors << w.error;
    // Times are kept whatever the verdict: a worker that ended counts in the percentiles even if
    // another one in its trial hung.
    if (w.endUs) {
      times_.push_back(*w.endUs);
      row.slowestUs = std::max(row.slowestUs, *w.endUs);
    }
    if (!w.reading) {
      errors << who + QStringLiteral(" did not say Reading\u2026 within %1 ms; no abort was made")
                          .arg(settings_.deadlineMs);
      continue;
    }
    // Tested before done, so a worker that read on and ended later is still a missed abort.
    if (w.readOn) {
      missed << who + QStringLiteral(" read on after the abort (\"%1\")")
                          .arg(w.readOnLine.isEmpty() ? w.lastLine : w.readOnLine);
    } else if (!w.done && aborted_) {
      waiting = true;
      // In its read, or past it with its closing lines not yet in the log.
      const bool inRead = w.lastLine == ReadingLine();
      // One arg call with all four strings fills the places in a single pass, so a percent sign in
      // the worker's last line is not taken for a place.
      hung << who +
                  QStringLiteral(" still waiting %1 after the abort, %2 %3 (\"%4\")")
                      .arg(Ms(MsBetween(abortAt_, now)),
                           inRead ? QStringLiteral("in its read") : QStringLiteral("for its lines"),
                           SinceAbort(w.lastAt, abortAt_), w.lastLine);
    } else if (!w.done) {
      // With two workers of which one never said Reading, the verdict is Error, yet the other may
      // still sit in its read: that too stops a run without keepGoing.
      waiting = true;  // reading, and no abort was made
    }
  }
  if (count < settings_.workers) {
    errors << QStringLiteral("%1 of %2 workers were not launched")
                  .arg(settings_.workers - count)
                  .arg(settings_.workers);
  }

  QString detail;
  // Error outranks Hung, and Hung outranks Missed. An error's detail also names the hung workers,
  // but not the missed ones.
  if (!errors.isEmpty()) {
    row.verdict = Verdict::Error;
    detail = errors.join(QStringLiteral("; "));
    if (!hung.isEmpty()) detail += QStringLiteral("; ") + hung.join(QStringLiteral("; "));
  } else if (!hung.isEmpty()) {
    row.verdict = Verdict::Hung;
    detail = hung.join(QStringLiteral("; "));
  } else if (!missed.isEmpty()) {
    row.verdict = Verdict::Missed;
    detail = missed.join(QStringLiteral("; "));
  }
  ++summary_.run;
  ++summary_.counts[static_cast<int>(row.verdict)];
  // One row per judged trial, in order, is what lets Finish and the report take index + 1 as the
  // trial's number.
  summary_.rows.push_back(row);
  if (row.verdict != Verdict::Ended) {
    summary_.notEnded.push_back({trial_, row.verdict, detail});
    Say(QStringLiteral("Trial %1 of %2: %3: %4.")
            .arg(trial_)
            .arg(settings_.trials)
            .arg(QLatin1String(VerdictName(row.verdict)), detail));
  }

  // A worker left in its read is the evidence: the run stops there.
  if (waiting && !settings_.keepGoing) {
    summary_.stop = TrialSummary::Stop::Hang;
    Finish();
    return;
  }
  // Asks the list and not the verdict, as a trial judged Error or Hung can have workers that read
  // on as well.
  if (!missed.isEmpty()) {
    // Those that read on are ended before the next trial, by aborts that
    // are not timed, for as long as the deadline.
    phase_ = Phase::Sweeping;
    deadline_.start(settings_.deadlineMs);
    Sweep();
    return;
  }
  phase_ = Phase::Starting;
  next_ = [this] { NextTrial(); };
  step_.start(0);
}

void TrialRunner::Finish() {
  // Idle comes first, so Running() is already false for whoever hears the last line or OnFinished.
  phase_ = Phase::Idle;
  step_.stop();
  deadline_.stop();
  next_ = nullptr;
  summary_.seconds = MsBetween(runStart_, Clock::now()) / 1000.0;
  if (!times_.empty()) {
    std::vector<std::uint32_t> sorted = times_;
    summary_.p50 = Percentile(sorted, 50);
    summary_.p90 = Percentile(sorted, 90);
    summary_.p99 = Percentile(sorted, 99);
    summary_.max = Percentile(sorted, 100);
    for (std::size_t i = 0; i < summary_.rows.size(); ++i) {
      // The largest time is also some row's slowest, as Judge feeds both from the same value. On a
      // tie the earliest trial is named.
      if (summary_.rows[i].slowestUs == summary_.max) {
        summary_.slowestTrial = static_cast<int>(i) + 1;
        break;
      }
    }
  }
  // Has to follow the percentiles, which the line prints.
  Say(summary_.Line());
  if (summary_.stop != TrialSummary::Stop::CutShort && OnFinished) OnFinished();
}

}  // namespace trials
