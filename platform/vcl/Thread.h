// A thread class in the manner the tool needs: created running or suspended,
// a stop-request flag, and a blocking call onto the main (GUI) thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>

namespace vcl {
class MainThreadCalls;
}

using TThreadMethod = std::function<void()>;

class TThread {
 public:
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Constructs a T and, unless suspended, starts its thread at once. The
  // object is never freed by this class unless FreeOnTerminate is set.
  template <class T, class... Args>
  static T* Create(bool CreateSuspended, Args&&... args) {
    T* thread = new T(std::forward<Args>(args)...);
    if (!CreateSuspended) thread->Start();
    return thread;
  }

  // Starts the thread of a suspended object; does nothing after the first call.
  // A thread the system refuses to start leaves the object as it is; stderr
  // gets one line with the system's reason.
  void Start();

  void Terminate() { terminated_.store(true, std::memory_order_relaxed); }
  bool Terminated() const { return terminated_.load(std::memory_order_relaxed); }
  bool Finished() const { return finished_.load(std::memory_order_acquire); }

  // The exception that ended Execute, if one did.
  std::exception_ptr FatalException() const;

  bool FreeOnTerminate = false;

 protected:
  TThread();
  virtual void Execute() = 0;

  // Runs the method on the main thread, where it takes its events, and waits
  // until it has run; an exception it raised is raised again here. Called on
  // the main thread itself, the method runs at once. Once the main event loop
  // has ended the call is never served and the calling thread waits for good.
  void Synchronize(const TThreadMethod& method);

 private:
  friend class vcl::MainThreadCalls;
  static void* ThreadProc(void* self);
  bool RunSynchronized();  // main thread; true when it woke the caller
  void AwaitServed(bool soon);

  std::atomic<bool> started_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};

  mutable std::mutex mutex_;
  std::condition_variable served_;
  // The call in flight: written by this thread before it is queued, read by
  // the main thread once the hub's mutex has handed it over.
  const TThreadMethod* syncMethod_ = nullptr;
  // Written by the main thread before the call is marked served, read after.
  std::exception_ptr syncError_;
  // The call's state: queued, served, or queued with its caller asleep on
  // served_. Going to sleep and waking are done under mutex_; marking a
  // call served whose caller is awake is one atomic step, after which the
  // main thread touches nothing of this object.
  enum SyncState { kQueued, kServed, kAsleep };
  std::atomic<int> syncState_{kServed};
  std::exception_ptr fatal_;  // guarded by mutex_
};

namespace vcl {

// The main thread's side of Synchronize: a receiver that lives on the main
// thread and runs the calls that worker threads post to it.
class MainThreadCalls {
 public:
  // Makes the receiver if there is none; needs the application object.
  static void Prepare();
  // Stops serving: calls pending or made later are never run. Called on the
  // main thread once the event loop has ended, before the window goes.
  static void Close();
  static bool IsMainThread();
  // Runs the calls queued so far, and those that follow within
  // microseconds; the receiver's event handler uses it.
  static void ServeQueued();

 private:
  friend class ::TThread;
  // Queues the call; false once the hub is closed. soon: the main thread is
  // serving and this call is the only one waiting, so it is served next.
  static bool Post(TThread* caller, bool& soon);
  static void Keep(TThread* thread);
  static void Forget(TThread* thread);
  static void BeforeBlocking();
};

}  // namespace vcl
