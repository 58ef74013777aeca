/*
 * Measures the program through its real main window: the relay's speed, idle CPU, searching under
 * load, the log's cost, aborts and repeated worker runs. Each section shows the window, sets its
 * probes, clicks the program's own buttons and serves events while it samples, then prints medians
 * with their ranges. Sampling happens on the main thread, the same one that takes the workers'
 * lines, so a wait has to go through the event loop or the workers stall. Every public section
 * ends in Leave, which doesn't return: a process can run only one of them, and objects local to a
 * section are never destroyed on that path.
 */
#include "Sections.h"

#include "Probe.h"

#include <app/MainUnit.h>
#include <app/ResultLog.h>
#include <device/DeviceIndex.h>
#include <device/LogText.h>
#include <vcl/Controls.h>
#include <vcl/Thread.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace bench {
namespace {

// Made by the same functions as the device code's texts, since LogWatch compares whole lines and
// one different character would leave a count at 0.
const QString kReading = ReadingLine();
const QString kRead = BytesReadLine(BulkBlockSize);
const QString kDone = WorkerDoneLine();

struct Spread {
  double median, min, max;
};

// Needs at least one value; callers whose list may be empty check first. {3, 1, 2} gives median 2,
// min 1, max 3, and an even count takes the upper middle value.
Spread SpreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

// Puts the median before the range, as in "2.0 (1.0-3.0)"; the overload for a vector prints the
// range alone.
std::string Range(const Spread& s, int decimals) {
  return Fixed(s.median, decimals) + " (" + Fixed(s.min, decimals) + "-" + Fixed(s.max, decimals) +
         ")";
}

void Launch() {
  QTest::mouseClick(MainForm->LaunchButton, Qt::LeftButton);
}

// Lines appended per second while the loop serves the running workers.
std::vector<double> LineRates(const LogWatch& watch, int samples) {
  std::vector<double> rates;
  for (int i = 0; i < samples; ++i) {
    const int before = watch.Lines();
    const auto start = Clock::now();
    Serve(1000);
    // Divides by the time that really passed, since a busy loop can overrun the second: 50,000
    // lines in 1.25 s are 40,000 lines/s.
    rates.push_back((watch.Lines() - before) / Seconds(Clock::now() - start));
  }
  return rates;
}

double Ms(Clock::duration d) {
  return Seconds(d) * 1000.0;
}

// The relay alone: a thread that hands an empty call to the main thread
// over and over, through the same Synchronize the workers use.
class EmptyRelay final : public TThread {
 public:
  // Raised on the main thread inside the relayed call, so it counts finished trips. Both members
  // are atomic because the two threads share them.
  std::atomic<long> served{0};
  std::atomic<bool> stop{false};

 protected:
  // Looks at stop only between trips. A trip under way when it is set still needs the main thread
  // to serve it.
  void Execute() override {
    while (!stop.load()) Synchronize([this] { served.fetch_add(1); });
  }
};

// How long a call queued to the main thread from another thread waits
// while the workers stream, as an assistive tool's query does: the bus's
// calls reach the main thread that way. One call every 2 ms for ms.
std::vector<double> QueuedCallWaits(int ms) {
  // Lives on the calling thread, so the queued calls run there, during Serve. For that reason
  // waits needs no lock: the posting thread never touches it.
  QObject target;
  std::vector<double> waits;
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  int posted = 0;
  std::thread poster([&] {
    while (!stop.load()) {
      // Taken before posting, so the wait covers the whole time in the queue.
      const auto at = Clock::now();
      QMetaObject::invokeMethod(
          &target,
          [&waits, &done, at] {
            waits.push_back(Ms(Clock::now() - at));
            done.fetch_add(1);
          },
          Qt::QueuedConnection);
      ++posted;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  Serve(ms);
  stop.store(true);
  // The join comes before posted is read: it is a plain int that the other thread writes.
  poster.join();
  // Calls still queued refer to this function's locals, so they are given time to run before it
  // returns. This also brings in the longest waits, which would otherwise be missing from the
  // result.
  ServeUntil([&] { return done.load() == posted; }, 5000);
  return waits;
}

// The relay's rate, and the wait of a queued call, with an assistive tool
// listening and without.
void WithAndWithoutListener(const LogWatch& watch, const std::string& workers) {
  // The quiet case goes first. Its rate isn't measured here because both callers have just
  // reported it.
  for (const bool listening : {false, true}) {
    QAccessible::setActive(listening);
    Serve(200);
    const std::string who = listening ? ", a tool listening" : "";
    if (listening) {
      const Spread rate = SpreadOf(LineRates(watch, 3));
      Report("relay, " + workers + who + ", lines/s", Range(rate, 0), "-", true);
    }
    std::vector<double> waits = QueuedCallWaits(1500);
    std::sort(waits.begin(), waits.end());
    if (waits.empty()) continue;
    const auto at = [&waits](double q) {
      // Rounds down to an index in the sorted waits: with 101 of them, 0.9 picks index 90. An
      // empty list must not get here, as size() - 1 would wrap.
      return waits[static_cast<std::size_t>(q * (waits.size() - 1))];
    };
    Report("queued call's wait, " + workers + who + ", ms p50/p90/max",
           Fixed(at(0.5), 2) + " / " + Fixed(at(0.9), 2) + " / " + Fixed(waits.back(), 2), "-",
           true);
  }
  // Switched off again, so that the measurements that follow run without a listener.
  QAccessible::setActive(false);
}

}  // namespace

// Goes from the least work to the most: a bare hand-off between threads, a relay of an empty call,
// one worker, then four. Each step adds a cost to the one before, and the hand-off's median is the
// divisor for the ratios.
void RelaySection() {
  ShowMainWindow();
  LogWatch watch;
  std::vector<double> bare;
  for (int i = 0; i < 5; ++i) bare.push_back(BareHandOffRate(0.4));
  const Spread hand = SpreadOf(bare);
  Report("bare hand-off (mutex + condvar), trips/s", Range(hand, 0), "-", true);

  auto* empty = TThread::Create<EmptyRelay>(false);
  Serve(200);
  std::vector<double> emptyRates;
  for (int i = 0; i < 3; ++i) {
    const long before = empty->served.load();
    const auto start = Clock::now();
    Serve(400);
    emptyRates.push_back((empty->served.load() - before) / Seconds(Clock::now() - start));
  }
  empty->stop.store(true);
  // The thread may be inside Synchronize, waiting for the main thread; blocking here instead of
  // serving would keep it from ending.
  ServeUntil([&] { return empty->Finished(); }, 2000);
  const Spread relayOnly = SpreadOf(emptyRates);
  Report("relay of an empty call, trips/s", Range(relayOnly, 0), "-", true);
  Note("the relay alone reaches " + Fixed(relayOnly.median / hand.median, 2) +
       " of the bare hand-off; the rest is the append");

  Launch();
  Serve(300);
  const Spread one = SpreadOf(LineRates(watch, 3));
  Report("relay, 1 worker, lines/s", Range(one, 0), "-", true);
  // With 200,000 trips/s for the bare hand-off, one worker needs 180,000 lines/s to reach 0.90.
  Report("relay, 1 worker / bare hand-off", Fixed(one.median / hand.median, 2), ">= 0.90",
         one.median / hand.median >= 0.9);
  WithAndWithoutListener(watch, "1 worker");

  // The first worker is still streaming, so three more make four.
  for (int i = 0; i < 3; ++i) Launch();
  Serve(300);
  const Spread four = SpreadOf(LineRates(watch, 3));
  Report("relay, 4 workers, lines/s", Range(four, 0), "-", true);
  Report("relay, 4 workers / bare hand-off", Fixed(four.median / hand.median, 2),
         ">= 0.50 (aim 0.75)", four.median / hand.median >= 0.5);
  WithAndWithoutListener(watch, "4 workers");

  // These reads never wait, so the abort ends none of them: only the way to
  // the handler is timed here.
  HandlerTimer abort(*MainForm->AbortPipeButton);
  std::vector<double> latency;
  for (int i = 0; i < 20; ++i) {
    // Read before posting; the wait below ends at the first call beyond this number.
    const int calls = abort.calls;
    const auto clicked = Clock::now();
    PostClick(*MainForm->AbortPipeButton);
    if (!ServeUntil([&] { return abort.calls > calls; }, 5000)) {
      Note("a click never reached its handler");
      break;
    }
    // From the posting to the handler's entry, leaving out what the handler itself does.
    latency.push_back(Ms(abort.entered - clicked));
    Serve(30);
  }
  if (!latency.empty()) {
    const Spread s = SpreadOf(latency);
    // Judged by the slowest click, not the median: a single late one misses the target.
    Report("click to handler, 4 workers at full speed, ms", Range(s, 2), "< 50", s.max < 50);
  }
  Leave();
}

namespace {

// The process's CPU time, all threads, user and system.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Joins whole seconds and microseconds: 2 s and 500,000 us are 2.5.
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Per cent of one core the process spends while the loop serves for ms.
double CpuPercent(int ms) {
  const double cpu = CpuSeconds();
  const auto start = Clock::now();
  Serve(ms);
  return 100.0 * (CpuSeconds() - cpu) / Seconds(Clock::now() - start);
}

}  // namespace

void IdleSection() {
  ShowMainWindow();
  LogWatch watch;
  // Watched before the launch, or the worker's line could come in uncounted.
  watch.Watch(kReading);
  Serve(500);
  std::vector<double> idle, reading;
  for (int i = 0; i < 3; ++i) idle.push_back(CpuPercent(2000));
  Report("idle window, CPU % of a core", Range(SpreadOf(idle), 2), "-", true);
  Launch();
  // Waits for the worker's own line, so that the samples below don't measure a worker that is
  // still starting.
  if (!ServeUntil([&] { return watch.Count(kReading) == 1; }, 5000)) Note("no worker started");
  Serve(500);
  for (int i = 0; i < 3; ++i) reading.push_back(CpuPercent(2000));
  const Spread s = SpreadOf(reading);
  Report("1 worker waiting in a read, CPU % of a core", Range(s, 2), "<= 0.5", s.median <= 0.5);
  Leave();
}

// Compares the stream with itself, first alone and then with searches running over the same long
// log. Both series take five samples of about a second with the same four workers, so the
// difference is due to the searches.
void FindStreamSection(const Options& options) {
  ShowMainWindow();
  LogWatch watch;
  logfield::Edit& memo = *MainForm->ResultMemo;
  // A long log to search (copies: their blocks unpack from the cache, so the
  // search is as fast as it gets and shares the cores the most).
  memo.appendRepeated(kRead, options.findLines);
  Serve(100);
  for (int i = 0; i < 4; ++i) Launch();
  Serve(300);

  BusyWatch busyWatch;
  // The same without a search: what the streaming and the machine's other
  // load cost the main thread by themselves.
  std::vector<double> quietStretches, quietRates;
  for (int i = 0; i < 5; ++i) {
    busyWatch.Start();
    // One sample of LineRates serves the loop for a second, which is also the period that the busy
    // watch covers.
    quietRates.push_back(LineRates(watch, 1).front());
    quietStretches.push_back(busyWatch.Stop());
  }
  const Spread quiet = SpreadOf(quietRates);
  Report("relay, 4 workers, no search, lines/s", Range(quiet, 0), "-", true);
  Report("4 workers stream, no search: main thread's longest busy stretch, ms",
         Range(SpreadOf(quietStretches), 1), "-", true);
  QTest::keyClick(&memo, Qt::Key_F, Qt::ControlModifier);
  // The field is looked up after the shortcut, as a child of the memo. Leave doesn't return, so
  // below the check it is not null.
  auto* field = memo.findChild<QLineEdit*>();
  if (!field) {
    Note("the find bar did not open");
    Leave();
  }
  // A new query, one that finds nothing, every 400 ms: each search reads
  // the whole log while the workers stream.
  int searches = 0;
  QTimer retype;
  retype.setInterval(400);
  QObject::connect(&retype, &QTimer::timeout, [&] {
    // Runs through 1101 to 1149 and then 1100, so two queries in a row always differ; setting an
    // unchanged text would signal no change.
    field->setText(QStringLiteral("Error %1 ").arg(1100 + (++searches % 50)));
  });
  std::vector<double> stretches;
  std::vector<double> rates;
  for (int i = 0; i < 5; ++i) {
    // 1099 lies outside the timer's numbers, so each round starts with a real change of text.
    field->setText(QStringLiteral("Error 1099 "));
    retype.start();
    // Lets the first query get under way before the stretch is timed.
    Serve(20);
    busyWatch.Start();
    rates.push_back(LineRates(watch, 1).front());
    stretches.push_back(busyWatch.Stop());
    retype.stop();
  }
  const Spread busy = SpreadOf(stretches);
  Report("find while 4 workers stream: main thread's longest busy stretch, ms", Range(busy, 1),
         "<= 16", busy.median <= 16);
  const Spread searching = SpreadOf(rates);
  Report("relay, 4 workers, searches running, lines/s", Range(searching, 0), "-", true);
  Note(std::to_string(searches) + " searches over " + std::to_string(options.findLines) +
       "+ lines; the relay keeps " + Fixed(searching.median / quiet.median, 2) +
       " of its rate without a search");
  Leave();
}

// Times the same 10,000 appends on an empty log and on a full one, to show whether an append gets
// dearer as the log grows. Memory is read before the first batch and after the fill, so the late
// batch isn't in it.
void LogSection(const Options& options) {
  ShowMainWindow();
  const QString lines[2] = {kReading, kRead};
  // One line as a relay brings it: the append, then the loop's turn.
  auto perLine = [&](int count) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      // Alternates the two texts, as a reading worker would bring them.
      TheLog().Append(lines[i & 1]);
      QCoreApplication::processEvents();
    }
    // Microseconds per line: 10,000 lines in 0.05 s give 5.
    return Seconds(Clock::now() - start) / count * 1e6;
  };
  const std::uint64_t empty = ResidentBytes();
  const double early = perLine(10000);
  const auto fillStart = Clock::now();
  // The early batch has already brought 10,000 lines, so logLines has to be larger than that.
  const int fill = options.logLines - 10000;
  for (int i = 0; i < fill; ++i) {
    TheLog().Append(lines[i & 1]);
    // A turn every 1000 lines keeps the window served without paying for one per line.
    if (i % 1000 == 0) QCoreApplication::processEvents();
  }
  const double fillRate = fill / Seconds(Clock::now() - fillStart);
  Serve(300);
  const std::uint64_t full = ResidentBytes();
  // Less one for the empty line after the last break.
  const int held = static_cast<int>(MainForm->ResultMemo->lineCount()) - 1;
  const double late = perLine(10000);

  Report("append, first 10,000 lines, us/line", Fixed(early, 1), "-", true);
  Report("append, 10,000 lines after " + std::to_string(held) + ", us/line", Fixed(late, 1), "-",
         true);
  // From 5.0 to 6.0 us is a ratio of 1.20 and passes.
  Report("append, late / early", Fixed(late / early, 2), "<= 1.25", late / early <= 1.25);
  Note("filled at " + Fixed(fillRate, 0) + " lines/s without a loop turn per line");
  const double perLineBytes = static_cast<double>(full - empty) / (held - 1);
  Report("log memory, bytes/line at " + std::to_string(held) + " lines", Fixed(perLineBytes, 0),
         "<= 200 (aim 100)", perLineBytes <= 200);
  Note("resident " + std::to_string(empty >> 20) + " MiB before, " + std::to_string(full >> 20) +
       " MiB after");
  Leave();
}

// Ten trials, each with four fresh workers and one abort. Two times are kept: from the click to
// the handler, and from the handler to the last worker's closing line. The second is kept only if
// the first abort ended all four.
void AbortSection() {
  ShowMainWindow();
  LogWatch watch;
  watch.Watch(kDone);
  HandlerTimer abort(*MainForm->AbortPipeButton);
  std::vector<double> toHandler, toDone;
  int again = 0;
  for (int trial = 0; trial < 10; ++trial) {
    // The counts run on over all trials, so each trial waits for four more than it started with.
    const int done = watch.Count(kDone);
    for (int i = 0; i < 4; ++i) Launch();
    Serve(300);
    const int calls = abort.calls;
    const auto clicked = Clock::now();
    PostClick(*MainForm->AbortPipeButton);
    if (!ServeUntil([&] { return abort.calls > calls; }, 5000)) break;
    toHandler.push_back(Ms(abort.entered - clicked));
    const auto aborted = abort.entered;
    auto allDone = [&] { return watch.Count(kDone) >= done + 4; };
    if (ServeUntil(allDone, 500)) {
      // Uses the time at which the last closing line came in, not the moment the wait noticed it.
      toDone.push_back(Ms(watch.LastAt(kDone) - aborted));
      continue;
    }
    // A worker between two reads missed the abort; the next one ends it.
    ++again;
    // Up to 20 more clicks at 200 ms each, about 4 s, so that workers left over don't run into the
    // next trial.
    for (int i = 0; i < 20 && !allDone(); ++i) {
      PostClick(*MainForm->AbortPipeButton);
      ServeUntil(allDone, 200);
    }
  }
  if (!toHandler.empty()) {
    const Spread s = SpreadOf(toHandler);
    Report("click to handler, 4 workers streaming, ms", Range(s, 2), "< 50", s.max < 50);
  }
  if (!toDone.empty()) {
    const Spread s = SpreadOf(toDone);
    Report("abort to last worker's end, ms", Range(s, 2), "< 20", s.max < 20);
  }
  if (again) Note(std::to_string(again) + " of 10 aborts found a worker between reads");
  Leave();
}

// Starts and ends one worker at a time, many times over, and compares resident memory and thread
// count before and after. Both readings follow the same settling, so what remains is what the
// finished workers left behind.
void CyclesSection(const Options& options) {
  ShowMainWindow();
  LogWatch watch;
  watch.Watch(kReading);
  watch.Watch(kDone);
  HandlerTimer abort(*MainForm->AbortPipeButton);
  const int initialThreads = ThreadCount();
  int missed = 0;
  auto cycle = [&] {
    const int reading = watch.Count(kReading);
    const int done = watch.Count(kDone);
    Launch();
    ServeUntil([&] { return watch.Count(kReading) > reading; }, 5000);
    // The worker enters its read just after its line is in; an abort before
    // that ends nothing, and is made again.
    for (int i = 0; i < 100; ++i) {
      // Blocks the main thread on purpose: the worker needs no relay to get into its read, and the
      // short sleep gives it the time.
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      QTest::mouseClick(MainForm->AbortPipeButton, Qt::LeftButton);
      // A short limit, because an abort that came too early changes nothing and waiting longer
      // wouldn't help.
      if (ServeUntil([&] { return watch.Count(kDone) > done; }, 5)) return;
      ++missed;
    }
  };
  auto settle = [&](int threads) {
    // The log's own memory would otherwise count as the workers' cost.
    MainForm->ResultMemo->clear();
    // A thread can outlive its last line for a moment, so the count is given time to fall back.
    ServeUntil([&] { return ThreadCount() <= threads; }, 2000);
    Serve(200);
  };
  // Twenty cycles before the baseline, so that what is set up once, on first use, isn't charged to
  // the measured workers.
  for (int i = 0; i < 20; ++i) cycle();
  settle(initialThreads);
  const std::uint64_t rssBefore = ResidentBytes();
  const int threadsBefore = ThreadCount();
  const auto start = Clock::now();
  for (int i = 0; i < options.cycles; ++i) {
    cycle();
    // The log is emptied now and then, so that only the workers' own cost grows.
    if (i % 100 == 99) MainForm->ResultMemo->clear();
  }
  const double seconds = Seconds(Clock::now() - start);
  settle(threadsBefore);
  const std::uint64_t rssAfter = ResidentBytes();
  const int threadsAfter = ThreadCount();
  // Converted before subtracting: the readings are unsigned, and a process that had shrunk would
  // wrap to a huge number instead of giving a negative cost.
  const double perWorker =
      (static_cast<double>(rssAfter) - static_cast<double>(rssBefore)) / options.cycles;
  Report("worker cost, resident bytes per finished worker", Fixed(perWorker, 0),
         "<= 16384 (16 KiB)", perWorker <= 16384);
  // Fewer threads than before also pass; only growth misses the target.
  Report("threads after " + std::to_string(options.cycles) + " cycles / before",
         std::to_string(threadsAfter) + " / " + std::to_string(threadsBefore), "equal",
         threadsAfter <= threadsBefore);
  Note("resident " + Fixed(rssBefore / 1048576.0, 1) + " -> " + Fixed(rssAfter / 1048576.0, 1) +
       " MiB; " + Fixed(options.cycles / seconds, 0) + " cycles/s; " + std::to_string(missed) +
       " aborts came before the read");
  Leave();
}

}  // namespace bench
