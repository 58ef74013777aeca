#include "Thread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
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
  bool rung = false;  // an event is on its way to the receiver
  std::vector<TThread*> queue;
  std::vector<TThread*> threads;  // objects stay reachable, as their system handles do
};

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
  if (hub.receiver || hub.closed || !QCoreApplication::instance()) return;
  hub.receiver = new Receiver;
  if (!IsMainThread()) hub.receiver->moveToThread(QCoreApplication::instance()->thread());
}

void MainThreadCalls::Close() {
  Hub& hub = TheHub();
  Receiver* receiver = nullptr;
  {
    std::lock_guard lock(hub.mutex);
    hub.closed = true;
    hub.queue.clear();  // never served: their threads wait until the process ends
    receiver = std::exchange(hub.receiver, nullptr);
  }
  delete receiver;
}

bool MainThreadCalls::Post(TThread* caller) {
  Hub& hub = TheHub();
  std::lock_guard lock(hub.mutex);
  if (hub.closed || !hub.receiver) return false;
  hub.queue.push_back(caller);
  if (!hub.rung) {
    hub.rung = true;
    QCoreApplication::postEvent(hub.receiver, new QEvent(kDoorbell));
  }
  return true;
}

void MainThreadCalls::ServeQueued() {
  Hub& hub = TheHub();
  // Only the calls queued so far: those made meanwhile ring again, so that a
  // fast worker cannot keep the event loop from its other events.
  std::vector<TThread*> batch;
  {
    std::lock_guard lock(hub.mutex);
    if (hub.closed) return;
    hub.rung = false;
    batch.swap(hub.queue);
  }
  for (TThread* caller : batch) caller->RunSynchronized();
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
  std::unique_lock lock(mutex_);
  syncMethod_ = &method;
  syncDone_ = false;
  syncError_ = nullptr;
  lock.unlock();
  const bool posted = vcl::MainThreadCalls::Post(this);
  lock.lock();
  // Not posted: the loop has ended and nobody will serve the call; this
  // thread then waits here until the process ends.
  served_.wait(lock, [&] { return posted && syncDone_; });
  syncMethod_ = nullptr;
  if (syncError_) std::rethrow_exception(std::exchange(syncError_, nullptr));
}

void TThread::RunSynchronized() {
  const TThreadMethod* method;
  {
    std::lock_guard lock(mutex_);
    method = syncMethod_;
  }
  std::exception_ptr error;
  try {
    (*method)();
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    syncError_ = error;
    syncDone_ = true;
  }
  served_.notify_one();
}
