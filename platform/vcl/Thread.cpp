#include "Thread.h"

#include <QAbstractEventDispatcher>
#include <QAccessible>
#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vcl {
namespace {

// Small: a worker's own frames are shallow; the sanitizers need more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackSize = 4u << 20;
#else
constexpr std::size_t kStackSize = 256u << 10;
#endif

const QEvent::Type kDoorbell = static_cast<QEvent::Type>(QEvent::registerEventType());

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

// How long each side of the relay waits for the other before it sleeps: a
// relay whose other side answers within this never sleeps, and so costs no
// wake-up (two context switches and the event loop's poll).
struct Patience {
  Clock::duration spin;   // with a pause instruction, on a core of its own
  Clock::duration yield;  // giving the core to whoever else is ready
};
// A worker for its call, next in line while the main thread serves: a few
// microseconds a line.
constexpr Patience kWorkerPatience{microseconds(50), microseconds(50)};
// The main thread for the next call, after it served one: the worker of the
// last call comes back after a read that returned at once. It waits four
// times the last gap it saw end in a call, within these bounds, and half as
// long after each wait in vain, so that a worker whose reads wait costs it
// little; after waking a sleeping caller, the longest.
constexpr Clock::duration kNextCallLeast = microseconds(4);
constexpr Clock::duration kNextCallMost = microseconds(30);
// The main thread serves for at most this long before other events get a
// turn; then it rings again.
constexpr Clock::duration kServeSlice = std::chrono::milliseconds(2);
// While an assistive tool listens, calls queued to the main thread from
// other threads get a turn after this much serving: the tool's queries
// reach the main thread that way, and a screen reader asks dozens for each
// event, one after another. Waiting out whole slices, each cost it a
// millisecond or more at full speed.
constexpr Clock::duration kQueuedCallsTurn = microseconds(250);

// A yield that takes longer than this ran another program; the next waits
// of that thread then go straight to sleep.
constexpr Clock::duration kLongYield = microseconds(200);
constexpr int kNoYields = 100;

// Only one core to run on: spinning would keep the other side off it.
bool OneCore() {
  static const bool one = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1;
  }();
  return one;
}

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Waits a bounded while for ready() to hold: first spinning, then yielding.
// False when it still does not: the caller then blocks. other: the core the
// other side was last seen on; sharing it, the other side cannot run while
// this one spins, so it only yields.
template <class Ready>
bool WaitBriefly(const Ready& ready, const Patience& patience, int other) {
  if (ready()) return true;
  auto now = Clock::now();
  if (!OneCore() && sched_getcpu() != other) {
    const auto until = now + patience.spin;
    do {
      // The clock is read less often than the flag: a pause is tens of cycles.
      for (int i = 0; i < 32; ++i) {
        CpuPause();
        if (ready()) return true;
      }
    } while ((now = Clock::now()) < until);
  }
  // A yield that came back late gave the core to another program for its
  // slice: while that happens, a sleeper that is woken gets the core sooner.
  thread_local int noYields = 0;
  if (noYields > 0) {
    --noYields;
    return false;
  }
  const auto until = now + patience.yield;
  do {
    sched_yield();
    if (ready()) return true;
    const auto before = now;
    now = Clock::now();
    if (now - before > kLongYield) {
      noYields = kNoYields;
      return false;
    }
  } while (now < until);
  return false;
}

// Lives on the main thread; each event it gets serves the calls queued so far.
class Receiver final : public QObject {
 protected:
  // The event carries nothing: the calls wait in the hub's queue, guarded by
  // its mutex, so a worker's data never travels inside the toolkit's event.
  void customEvent(QEvent*) override { MainThreadCalls::ServeQueued(); }
};

// The main-thread receiver, the queue of calls waiting for it, and every
// thread object ever made. Never destroyed: threads may still wait on it
// while the process exits.
struct Hub {
  std::mutex mutex;
  Receiver* receiver = nullptr;
  bool closed = false;
  bool rung = false;     // an event is on its way to the receiver
  bool looking = false;  // the main thread is serving and looks at the queue again
  std::vector<TThread*> queue;
  std::vector<TThread*> threads;  // objects stay reachable, as their system handles do
  // The queue is not empty: read without the mutex by the main thread while
  // it waits for the next call.
  std::atomic<bool> pending{false};
  // The cores the main thread and the last caller were last seen on.
  std::atomic<int> mainCore{-1};
  std::atomic<int> callerCore{-1};
  // Main thread only:
  int depth = 0;                             // ServeQueued calls on its stack
  Clock::duration nextCall = kNextCallMost;  // how long it waits for the next call
};

// Whether an assistive tool listens, as Qt tells its observers (the
// platform's bridge when a reader starts or stops, or a test). Main thread
// only; made by the first serve and kept for the process's life.
class ListenerWatch final : public QAccessible::ActivationObserver {
 public:
  ListenerWatch() : on(QAccessible::isActive()) { QAccessible::installActivationObserver(this); }
  void accessibilityActiveChanged(bool active) override { on = active; }
  bool on;
};

bool Listened() {
  static ListenerWatch* watch = new ListenerWatch;
  return watch->on;
}

Hub& TheHub() {
  static Hub* hub = new Hub;
  return *hub;
}

// The refusal, with the system's reason: nothing else would show that a
// launch has no worker behind it.
void ReportRefusedThread(int error) {
  // One write, so that the line stays whole among other threads' output.
  char line[160];
  const int size = std::snprintf(line, sizeof line, "pipeabort: a thread was not started: %s\n",
                                 std::strerror(error));
  if (size > 0) {
    [[maybe_unused]] const auto written =
        ::write(STDERR_FILENO, line, std::min<std::size_t>(size, sizeof line - 1));
  }
}

}  // namespace

bool MainThreadCalls::IsMainThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

void MainThreadCalls::Prepare() {
  Hub& hub = TheHub();
  std::lock_guard lock(hub.mutex);
  QCoreApplication* app = QCoreApplication::instance();
  if (hub.receiver || hub.closed || !app) return;
  hub.receiver = new Receiver;
  if (!IsMainThread()) hub.receiver->moveToThread(app->thread());
  if (auto* dispatcher = QAbstractEventDispatcher::instance(app->thread())) {
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, hub.receiver,
                     &MainThreadCalls::BeforeBlocking, Qt::DirectConnection);
  }
}

void MainThreadCalls::Close() {
  Hub& hub = TheHub();
  Receiver* receiver = nullptr;
  {
    std::lock_guard lock(hub.mutex);
    hub.closed = true;
    hub.queue.clear();  // never served: their threads wait until the process ends
    hub.pending.store(false, std::memory_order_relaxed);
    receiver = std::exchange(hub.receiver, nullptr);
  }
  delete receiver;
}

bool MainThreadCalls::Post(TThread* caller, bool& soon) {
  Hub& hub = TheHub();
  std::lock_guard lock(hub.mutex);
  if (hub.closed || !hub.receiver) return false;
  hub.queue.push_back(caller);
  soon = hub.looking && hub.queue.size() == 1;
  hub.callerCore.store(sched_getcpu(), std::memory_order_relaxed);
  hub.pending.store(true, std::memory_order_release);
  // A main thread that is serving finds the call without an event.
  if (!hub.rung && !hub.looking) {
    hub.rung = true;
    QCoreApplication::postEvent(hub.receiver, new QEvent(kDoorbell));
  }
  return true;
}

void MainThreadCalls::ServeQueued() {
  Hub& hub = TheHub();
  {
    std::lock_guard lock(hub.mutex);
    if (hub.closed) return;
    hub.rung = false;
    hub.looking = true;
  }
  ++hub.depth;
  const auto start = Clock::now();
  const auto sliceEnd = start + kServeSlice;
  const bool listened = Listened();
  auto nextTurn = start + kQueuedCallsTurn;
  std::vector<TThread*> batch;
  while (true) {
    {
      std::lock_guard lock(hub.mutex);
      if (hub.closed) break;
      batch.swap(hub.queue);
      hub.pending.store(false, std::memory_order_relaxed);
    }
    hub.mainCore.store(sched_getcpu(), std::memory_order_relaxed);
    bool woke = false;
    for (TThread* caller : batch) woke |= caller->RunSynchronized();
    batch.clear();
    // The worker of the last call is usually back within microseconds; a
    // fast worker still cannot keep the loop from its other events longer
    // than a slice.
    auto served = Clock::now();
    if (served >= sliceEnd) break;
    if (listened && served >= nextTurn) {
      // Only queued calls: input, timers and painting keep waiting for
      // the slice's end, and the doorbell is no such call.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
      served = Clock::now();
      if (served >= sliceEnd) break;
      nextTurn = served + kQueuedCallsTurn;
    }
    // A caller woken from its sleep needs a while before it is back.
    const auto patience = woke ? kNextCallMost : hub.nextCall;
    if (!WaitBriefly([&] { return hub.pending.load(std::memory_order_acquire); },
                     {patience, patience}, hub.callerCore.load(std::memory_order_relaxed))) {
      hub.nextCall = std::max(kNextCallLeast, hub.nextCall / 2);
      break;
    }
    hub.nextCall = std::clamp((Clock::now() - served) * 4, kNextCallLeast, kNextCallMost);
  }
  --hub.depth;
  std::lock_guard lock(hub.mutex);
  if (hub.closed) return;
  if (hub.depth == 0) hub.looking = false;
  // Calls that came after the last look: served after the events waiting now.
  if (!hub.queue.empty() && !hub.rung && !hub.looking) {
    hub.rung = true;
    QCoreApplication::postEvent(hub.receiver, new QEvent(kDoorbell));
  }
}

void MainThreadCalls::BeforeBlocking() {
  Hub& hub = TheHub();
  // A call that runs an event loop of its own (a modal dialog) is still
  // looked for by the ServeQueued below it only once it returns: calls made
  // meanwhile ring, so that this loop serves them as any other does.
  if (hub.depth == 0 || !hub.pending.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(hub.mutex);
  if (hub.closed || !hub.receiver || hub.rung || hub.queue.empty()) return;
  hub.rung = true;
  QCoreApplication::postEvent(hub.receiver, new QEvent(kDoorbell));
}

void MainThreadCalls::Keep(TThread* thread) {
  Hub& hub = TheHub();
  std::lock_guard lock(hub.mutex);
  hub.threads.push_back(thread);
}

void MainThreadCalls::Forget(TThread* thread) {
  Hub& hub = TheHub();
  std::lock_guard lock(hub.mutex);
  // The newest first: an object freed is most often a recent one.
  const auto it = std::find(hub.threads.rbegin(), hub.threads.rend(), thread);
  if (it != hub.threads.rend()) hub.threads.erase(std::next(it).base());
}

}  // namespace vcl

TThread::TThread() {
  vcl::MainThreadCalls::Prepare();
  vcl::MainThreadCalls::Keep(this);
}

TThread::~TThread() {
  vcl::MainThreadCalls::Forget(this);
}

void TThread::Start() {
  if (started_.exchange(true)) return;
  pthread_attr_t attr;
  int refused = pthread_attr_init(&attr);
  if (!refused) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, vcl::kStackSize);
    pthread_t id;
    refused = pthread_create(&id, &attr, &TThread::ThreadProc, this);
    pthread_attr_destroy(&attr);
  }
  if (refused) vcl::ReportRefusedThread(refused);
}

void* TThread::ThreadProc(void* self) {
  auto* thread = static_cast<TThread*>(self);
  // An exception ends this thread only, never the process.
  try {
    thread->Execute();
  } catch (...) {
    std::lock_guard lock(thread->mutex_);
    thread->fatal_ = std::current_exception();
  }
  const bool free = thread->FreeOnTerminate;
  thread->finished_.store(true, std::memory_order_release);
  if (free) delete thread;
  return nullptr;
}

std::exception_ptr TThread::FatalException() const {
  std::lock_guard lock(mutex_);
  return fatal_;
}

void TThread::Synchronize(const TThreadMethod& method) {
  if (vcl::MainThreadCalls::IsMainThread()) {
    method();
    return;
  }
  syncMethod_ = &method;
  syncError_ = nullptr;
  syncState_.store(kQueued, std::memory_order_relaxed);
  bool soon = false;
  if (!vcl::MainThreadCalls::Post(this, soon)) {
    // The loop has ended and nobody will serve the call: this thread waits
    // here until the process ends.
    std::unique_lock lock(mutex_);
    served_.wait(lock, [] { return false; });
  }
  AwaitServed(soon);
  if (syncError_) std::rethrow_exception(std::exchange(syncError_, nullptr));
}

void TThread::AwaitServed(bool soon) {
  const auto served = [this] { return syncState_.load(std::memory_order_acquire) == kServed; };
  // Behind other calls, or with the main thread away in its loop (asleep,
  // painting, in a handler), the wait is long: spinning would only take a
  // core that the main thread may need.
  if (soon && vcl::WaitBriefly(served, vcl::kWorkerPatience,
                               vcl::TheHub().mainCore.load(std::memory_order_relaxed)))
    return;
  std::unique_lock lock(mutex_);
  int queued = kQueued;
  if (syncState_.compare_exchange_strong(queued, kAsleep, std::memory_order_acquire))
    served_.wait(lock, served);
}

bool TThread::RunSynchronized() {
  std::exception_ptr error;
  try {
    (*syncMethod_)();
  } catch (...) {
    error = std::current_exception();
  }
  syncError_ = error;
  int queued = kQueued;
  if (syncState_.compare_exchange_strong(queued, kServed, std::memory_order_acq_rel)) return false;
  // Its caller sleeps, or is about to under its mutex.
  std::lock_guard lock(mutex_);
  syncState_.store(kServed, std::memory_order_release);
  served_.notify_one();
  return true;
}
