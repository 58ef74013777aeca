/*
 * Supplies the measuring tools that the bench's sections share: readings of the process, printed
 * figures, event serving, and probes hooked into the main window. All waiting is done by running
 * the Qt event loop on the main thread, because workers' relays, clicks and timers get through
 * only while it turns. The probes work by replacing a handler of a control or by ticking from that
 * same loop, so they see nothing while the main thread is blocked. A section shows the window
 * first, then sets its probes, since these reach through MainForm. Leave ends the process without
 * running destructors.
 */
#include "Probe.h"

#include <app/MainUnit.h>
#include <app/ResultLog.h>
#include <text/LineStore.h>
#include <vcl/Application.h>
#include <vcl/Thread.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace bench {

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

namespace {
// Scans the file for the line that starts with the field's name and a colon. strtoull skips the
// blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120. A file that can't be opened
// yields no line and so 0, the same as a missing field.
std::uint64_t StatusField(const std::string& pid, const char* field) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}
}  // namespace

std::uint64_t ResidentBytes(const std::string& pid) {
  // The kernel gives this field in units of 1024 bytes: 5120 becomes 5,242,880.
  return StatusField(pid, "VmRSS") * 1024;
}
int ThreadCount(const std::string& pid) {
  return static_cast<int>(StatusField(pid, "Threads"));
}

// The flag only chooses the printed word; a missed target doesn't stop the run. Figures without a
// limit pass "-" and true.
void Report(const std::string& name, const std::string& value, const std::string& target,
            bool met) {
  std::printf("%-44s %-34s target %-22s %s\n", name.c_str(), value.c_str(), target.c_str(),
              met ? "met" : "MISSED");
  // Leave ends through _Exit, which doesn't flush stdio, and a flush per line also shows progress
  // during long runs.
  std::fflush(stdout);
}

void Note(const std::string& text) {
  std::printf("  # %s\n", text.c_str());
  std::fflush(stdout);
}

std::string Fixed(double value, int decimals) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(decimals);
  out << value;
  return out.str();
}

// Needs at least one value. For an even count it takes the upper of the two middle ones: {1, 2, 3,
// 4} gives 3. The vector is a copy, so sorting leaves the caller's order alone.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string Range(std::vector<double> v, int decimals) {
  std::sort(v.begin(), v.end());
  return Fixed(v.front(), decimals) + "–" + Fixed(v.back(), decimals);
}

void Serve(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

bool ServeUntil(const std::function<bool()>& condition, int timeoutMs) {
  // Every condition here follows an event (a relay, a click), so waiting for
  // the next event loses no time; the timer only bounds the wait.
  QEventLoop loop;
  bool late = false;
  QTimer timer;
  timer.setSingleShot(true);
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, [&] { late = true; });
  timer.start(timeoutMs);
  // The condition is tested before the deadline, so one that comes true in the same turn as the
  // timeout still counts as met. If it already holds, no event is served at all. The timer's own
  // event wakes the wait when nothing else arrives.
  while (!condition()) {
    if (late) return false;
    loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

void CatchUpRepack(const logfield::LineStore& store, const std::string& what) {
  const logfield::LineStore::Repacking at = store.RepackProgress();
  // Taken before the wait, so that the figures at the end of the fill can be set against those
  // after the repack.
  const logfield::LineStore::Usage usage = store.Memory();
  const auto t0 = Clock::now();
  // The repack's thread posts no event: a tick looks again.
  QTimer tick;
  tick.start(20);
  const bool caught = ServeUntil([&] { return store.RepackProgress().waiting == 0; }, 180000);
  const double waited = Seconds(Clock::now() - t0);
  const logfield::LineStore::Repacking done = store.RepackProgress();
  // At least 1, so that a store without a finished block doesn't divide by zero.
  const double blocks = static_cast<double>(std::max<std::uint64_t>(done.repacked + done.kept, 1));
  Report(what + ": repack CPU per block, ms", Fixed(done.cpuMs / blocks, 2), "-", true);
  Note(what + ": when the fill ended the repack had done " + std::to_string(at.repacked + at.kept) +
       " of " + std::to_string(usage.sealed) + " sealed blocks (" + std::to_string(at.waiting) +
       " waiting, 16 of them by design); " + (caught ? "caught up " : "not caught up in ") +
       Fixed(waited, 1) + " s later (the last blocks wait 10 s); " + std::to_string(done.repacked) +
       " repacked, " + std::to_string(done.kept) + " kept; their bytes " +
       std::to_string(done.bytesBefore) + " -> " + std::to_string(done.bytesAfter));
  const logfield::LineStore::Usage now = store.Memory();
  const double lines = static_cast<double>(store.Count());
  Note(what + ": the store counts " + Fixed(static_cast<double>(usage.sealedBytes) / lines, 3) +
       " -> " + Fixed(static_cast<double>(now.sealedBytes) / lines, 3) +
       " packed bytes/line, summaries " + Fixed(static_cast<double>(now.summaryBytes) / lines, 3) +
       ", open blocks " + Fixed(static_cast<double>(now.openBytes) / lines, 3) +
       ", unpacked copies for reading " + Fixed(static_cast<double>(now.cacheBytes) / lines, 3));
}

LogWatch::LogWatch() {
  // The handler holds this object's address, so the destructor has to take it out again. Assigning
  // replaces the handler that was there: a second watch would silence the first.
  MainForm->ResultMemo->OnChange = [this] { Changed(); };
}

LogWatch::~LogWatch() {
  MainForm->ResultMemo->OnChange = nullptr;
}

int LogWatch::Lines() const {
  const TMemo& memo = *MainForm->ResultMemo;
  // After a final break the memo has an empty last line, which is no log line: "a", "b" and an
  // empty one count as 2.
  return static_cast<int>(memo.lineCount()) - (memo.lastLineEmpty() ? 1 : 0);
}

// Counting starts here, at 0; lines already in the log aren't looked at.
void LogWatch::Watch(const QString& line) {
  watched_.push_back({line, 0, {}});
}

int LogWatch::Count(const QString& line) const {
  for (const Watched& w : watched_) {
    if (w.line == line) return w.count;
  }
  return 0;
}

// A line not watched, or not seen yet, gives the clock's zero time, so check Count before
// subtracting.
Clock::time_point LogWatch::LastAt(const QString& line) const {
  for (const Watched& w : watched_) {
    if (w.line == line) return w.last;
  }
  return {};
}

void LogWatch::Changed() {
  if (watched_.empty()) return;
  const TMemo& memo = *MainForm->ResultMemo;
  // An appended line ends with a break, so it is the line before the last.
  if (memo.lineCount() < 2) return;
  // Of three lines, the last one empty, this reads index 1.
  const QString text = memo.line(memo.lineCount() - 2);
  for (Watched& w : watched_) {
    if (w.line == text) {
      ++w.count;
      w.last = Clock::now();
    }
  }
}

BusyWatch::BusyWatch() : tick_(new QTimer(QCoreApplication::instance())) {
  // A 0 ms timer fires once per turn of the loop, so the gap between two firings is the time the
  // main thread was busy with other work.
  tick_->setInterval(0);
  QObject::connect(tick_, &QTimer::timeout, [this] {
    const auto now = Clock::now();
    longest_ = std::max(longest_, now - last_);
    last_ = now;
  });
}

void BusyWatch::Start() {
  last_ = Clock::now();
  longest_ = {};
  tick_->start();
}

// Stop before the watch goes out of scope: the timer belongs to the application and its callback
// uses this object.
double BusyWatch::Stop() {
  tick_->stop();
  return Seconds(longest_) * 1000.0;
}

// Wraps the button's present handler, so that one must be set already. The new handler keeps this
// object's address, and the timer must outlive any click.
HandlerTimer::HandlerTimer(TButton& button) {
  auto handler = button.OnClick;
  button.OnClick = [this, handler](QObject* sender) {
    entered = Clock::now();
    // Raised before the real handler runs: a higher count says that entered is fresh, while left
    // may still be from the click before.
    ++calls;
    handler(sender);
    left = Clock::now();
  };
}

void PostClick(TButton& button) {
  const QPointF at(button.width() / 2.0, button.height() / 2.0);
  const QPointF global = button.mapToGlobal(at);
  // The queue takes ownership of the events, hence the plain new.
  QCoreApplication::postEvent(
      &button, new QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton,
                               Qt::NoModifier));
  QCoreApplication::postEvent(
      &button, new QMouseEvent(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton,
                               Qt::NoModifier));
}

ResultLog& TheLog() {
  static ResultLog* log = new ResultLog;  // the bench leaves without tearing down
  return *log;
}

void ShowMainWindow() {
  if (!Application->CreateForm(MainForm, TheLog())) std::_Exit(1);
  MainForm->ShowFirst();
  if (!QTest::qWaitForWindowExposed(MainForm)) Note("the window was never exposed");
  Serve(100);
}

void Leave() {
  // Closed before the exit, while the process is still whole.
  vcl::MainThreadCalls::Close();
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace bench
