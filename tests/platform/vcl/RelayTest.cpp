// The relay under load: calls of several threads, served on the main thread
// only where it takes its events, none lost, none twice, each thread's in
// its order, and no thread burning a core while it waits.
#include <vcl/Thread.h>

#include <EventLoop.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Main thread only: the calls in the order they ran, as (thread, number).
std::vector<std::pair<int, int>> served;
// Main thread only: a handler of the loop is running.
bool inHandler = false;

struct CallFault : std::runtime_error {
  CallFault() : std::runtime_error("call failed") {}
};

void BusyFor(std::chrono::microseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
  }
}

// Relays count calls. Between two it waits, now not at all (its next call
// arrives while the main thread still looks), now a little (the main thread
// has gone back to its loop), now long (its own wait has turned to sleep).
// Each call lasts a random while on the main thread; every 97th throws.
class Relayer : public TThread {
 public:
  Relayer(int id, int count) : id_(id), count_(count), random_(static_cast<unsigned>(id) * 7919u) {}

  std::atomic<int> mismatches{0};  // calls that had not run when Synchronize returned
  std::atomic<int> wrongThread{0};
  std::atomic<int> caught{0};
  std::atomic<int> missedThrows{0};

 protected:
  void Execute() override {
    std::uniform_int_distribution<int> pick(0, 99);
    for (int n = 0; n < count_; ++n) {
      const int pause = pick(random_);
      if (pause >= 90) {
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 20 * pause));
      } else if (pause >= 70) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause));
      }
      const int work = pick(random_);
      const auto delay = std::chrono::microseconds(work >= 80 ? (work - 80) * 20 : 0);
      const bool fails = n % 97 == 96;
      bool threw = false;
      try {
        Synchronize([this, n, delay, fails] {
          if (QThread::currentThread() != QCoreApplication::instance()->thread() || inHandler)
            wrongThread.fetch_add(1);
          served.emplace_back(id_, n);
          lastRun_ = n;  // plain: the hand-off makes it visible to this thread
          BusyFor(delay);
          if (fails) throw CallFault();
        });
      } catch (const CallFault&) {
        threw = true;
        caught.fetch_add(1);
      }
      if (threw != fails) missedThrows.fetch_add(1);
      if (lastRun_ != n) mismatches.fetch_add(1);
    }
  }

 private:
  const int id_;
  const int count_;
  std::minstd_rand random_;
  int lastRun_ = -1;
};

// An assistive tool listening, as Qt tells it, for the scope's life: the
// main thread then gives calls queued from other threads a turn while it
// serves.
struct ToolListening {
  ToolListening() { QAccessible::setActive(true); }
  ~ToolListening() { QAccessible::setActive(false); }
  ToolListening(const ToolListening&) = delete;
  ToolListening& operator=(const ToolListening&) = delete;
};

// Four relaying threads; with queuedCalls, calls are also queued to the main
// thread all along, as an assistive tool's queries come.
void FourThreadsLoseAndReorderNoCall(bool queuedCalls) {
  constexpr int kThreads = 4;
#if defined(__SANITIZE_THREAD__)
  constexpr int kCalls = 1500;
#else
  constexpr int kCalls = 4000;
#endif
  served.clear();
  // Queued calls are handlers of the loop too: no relayed call runs inside
  // one. The timer below queues them, a few each time, so that some wait
  // while the main thread serves. (Queued from the main thread: the
  // sanitizer cannot see the toolkit's locks that would hand one over from
  // another thread.)
  QObject target;
  int queued = 0;
  int queuedRan = 0;
  const auto queue = [&] {
    ++queued;
    QMetaObject::invokeMethod(
        &target,
        [&] {
          inHandler = true;
          BusyFor(std::chrono::microseconds(50));
          ++queuedRan;
          inHandler = false;
        },
        Qt::QueuedConnection);
  };
  // The loop's own handlers run between the calls, now and then for a
  // while; no call may run inside one.
  QTimer handler;
  handler.setInterval(1);
  std::minstd_rand random(42);
  QObject::connect(&handler, &QTimer::timeout, [&] {
    inHandler = true;
    BusyFor(std::chrono::microseconds(random() % 300));
    if (queuedCalls) {
      for (int i = 0; i < 3; ++i) queue();
    }
    inHandler = false;
  });
  handler.start();

  std::vector<Relayer*> threads;
  for (int i = 0; i < kThreads; ++i) threads.push_back(TThread::Create<Relayer>(false, i, kCalls));
  ASSERT_TRUE(ServeUntil(
      [&] {
        for (Relayer* t : threads) {
          if (!t->Finished()) return false;
        }
        return true;
      },
      120000));
  handler.stop();
  ASSERT_TRUE(ServeUntil([&] { return queuedRan == queued; }));
  if (queuedCalls) {
    EXPECT_GT(queued, 0);
  }

  ASSERT_EQ(served.size(), static_cast<std::size_t>(kThreads * kCalls));
  std::vector<int> next(kThreads, 0);
  for (const auto& [id, n] : served) {
    ASSERT_EQ(n, next[static_cast<std::size_t>(id)]) << "thread " << id;
    ++next[static_cast<std::size_t>(id)];
  }
  for (Relayer* t : threads) {
    EXPECT_EQ(t->mismatches.load(), 0);
    EXPECT_EQ(t->wrongThread.load(), 0);
    EXPECT_EQ(t->missedThrows.load(), 0);
    EXPECT_EQ(t->caught.load(), kCalls / 97);
    EXPECT_FALSE(t->FatalException());
  }
}

TEST(Relay, FourThreadsWithRandomDelaysLoseAndReorderNoCall) {
  FourThreadsLoseAndReorderNoCall(false);
}

TEST(Relay, WithAToolListeningQueuedCallsBetweenTheServedOnesLoseAndReorderNone) {
  const ToolListening listening;
  FourThreadsLoseAndReorderNoCall(true);
}

// Relays calls that each keep the main thread 300 µs, longer than the
// serving it gives queued calls a turn after; the sixth queues a call of
// its own to the main thread, as a tool's query arrives.
class LongCalls : public TThread {
 public:
  explicit LongCalls(QObject* target) : target_(target) {}
  std::atomic<bool> stop{false};
  int served = 0;         // main thread only
  int servedAtTurn = -1;  // main thread only: calls served when the queued one ran

 protected:
  void Execute() override {
    while (!stop.load()) {
      Synchronize([this] {
        BusyFor(std::chrono::microseconds(300));
        if (++served == 6 && !stop.load()) {
          QMetaObject::invokeMethod(
              target_, [this] { servedAtTurn = served; }, Qt::QueuedConnection);
        }
      });
    }
  }

 private:
  QObject* target_;
};

TEST(Relay, WithAToolListeningAQueuedCallWaitsForNoMoreThanTheCallBeingServed) {
  const ToolListening listening;
  QObject target;
  auto* worker = TThread::Create<LongCalls>(false, &target);
  const bool served = ServeUntil([&] { return worker->served >= 40; });
  // Before any return: a call served later must not queue to the target.
  worker->stop.store(true);
  ASSERT_TRUE(served);
  ASSERT_TRUE(ServeUntil([&] { return worker->Finished(); }));
  // Without the turn it waits for the end of the slice: several more calls
  // when the worker keeps up.
  EXPECT_EQ(worker->servedAtTurn, 6);
}

// Runs one given call.
class OneCall : public TThread {
 public:
  explicit OneCall(std::function<void()> call) : call_(std::move(call)) {}
  std::atomic<bool> returned{false};

 protected:
  void Execute() override {
    Synchronize(call_);
    returned = true;
  }

 private:
  std::function<void()> call_;
};

TEST(Relay, ACallThatRunsALoopOfItsOwnLetsThatLoopServeTheOthers) {
  std::atomic<bool> otherRan{false};
  bool otherRanInside = false;
  auto* outer = TThread::Create<OneCall>(false, [&] {
    // As a modal dialog would: a loop of its own until the other call has
    // been served in it.
    TThread::Create<OneCall>(false, [&] { otherRan = true; });
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (otherRan) loop.quit();
    });
    poll.start(1);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    otherRanInside = otherRan;
  });
  ASSERT_TRUE(ServeUntil([&] { return outer->returned.load(); }));
  EXPECT_TRUE(otherRanInside);
}

double ThreadCpuMs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// A thread that relays when told to and waits on its own condition between.
class OnCue : public TThread {
 public:
  std::mutex mutex;
  std::condition_variable cue;
  int calls = 0;  // guarded by mutex: calls asked for
  std::atomic<int> made{0};
  std::atomic<clockid_t> clock{};
  std::atomic<bool> ready{false};

 protected:
  void Execute() override {
    clockid_t id;
    pthread_getcpuclockid(pthread_self(), &id);
    clock = id;
    ready = true;
    for (int n = 0;; ++n) {
      {
        std::unique_lock lock(mutex);
        cue.wait(lock, [&] { return calls > n; });
      }
      Synchronize([] {});
      made.fetch_add(1);
    }
  }
};

// Bounds on the CPU each side may spend on a wait of 300 ms, loose enough
// for any machine: the waits spin for microseconds, not for the wait.
TEST(Relay, NeitherSideSpinsThroughAWaitThatLasts) {
  auto* worker = TThread::Create<OnCue>(false);
  ASSERT_TRUE(ServeUntil([&] { return worker->ready.load(); }));
  const clockid_t workerClock = worker->clock;

  // The worker's call waits while the main thread is busy elsewhere.
  {
    std::lock_guard lock(worker->mutex);
    worker->calls = 1;
  }
  worker->cue.notify_one();
  std::this_thread::sleep_for(20ms);
  const double before = ThreadCpuMs(workerClock);
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(ThreadCpuMs(workerClock) - before, 50.0);
  ASSERT_TRUE(ServeUntil([&] { return worker->made.load() == 1; }));

  // The main thread serves one more call, then waits in its loop with
  // nothing due.
  clockid_t mainClock;
  pthread_getcpuclockid(pthread_self(), &mainClock);
  const double mainBefore = ThreadCpuMs(mainClock);
  {
    std::lock_guard lock(worker->mutex);
    worker->calls = 2;
  }
  worker->cue.notify_one();
  QEventLoop loop;
  QTimer::singleShot(300, &loop, &QEventLoop::quit);
  loop.exec();
  EXPECT_EQ(worker->made.load(), 2);
  EXPECT_LT(ThreadCpuMs(mainClock) - mainBefore, 50.0);
}

}  // namespace
