// A bulk IN pipe for worker tests: reads wait until the test ends them, all
// at once (as the driver's abort does) or one scripted outcome at a time.
#pragma once

#include <FakeAiousb.h>
#include <win32/win32.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

class FakePipe {
 public:
  struct Outcome {
    std::uint32_t status = 0;
    std::optional<std::uint32_t> count;  // unset: the count is not written
  };

  // Installs this pipe as the fake library's read and handle.
  void Install() {
    fake::CurrentScript().bulkIn = [this](std::uint32_t, std::uint32_t, void*, std::uint32_t,
                                          std::uint32_t* read) { return Read(read); };
    handle_ = DriverCreateHandle(&kOps, this);
    fake::CurrentScript().getHandle = [this](std::uint32_t, void** handle) {
      *handle = handle_;
      return 0u;
    };
  }
  ~FakePipe() { CloseHandle(handle_); }

  // Outcomes given to the next reads, in order, without waiting.
  void Queue(Outcome outcome) {
    std::lock_guard lock(mutex_);
    queued_.push_back(outcome);
  }

  // Ends every pending read with status 0 and no data.
  void Abort() { EndPending({0, 0}); }

  // Ends every pending read with the outcome.
  void EndPending(Outcome outcome) {
    std::lock_guard lock(mutex_);
    ++epoch_;
    ending_ = outcome;
    changed_.notify_all();
  }

  // Reads waiting for the test to end them.
  int Pending() {
    std::lock_guard lock(mutex_);
    return pending_;
  }

  // Reads made so far.
  int Started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

  // What the driver answers to the abort request.
  BOOL abortOk = WIN32_TRUE;
  DWORD abortError = 0;

 private:
  std::uint32_t Read(std::uint32_t* count) {
    std::unique_lock lock(mutex_);
    ++started_;
    if (queued_.empty()) {
      ++pending_;
      const std::uint64_t epoch = epoch_;
      changed_.wait(lock, [&] { return epoch_ != epoch; });
      --pending_;
      return Give(ending_, count);
    }
    const Outcome outcome = queued_.front();
    queued_.pop_front();
    return Give(outcome, count);
  }

  static std::uint32_t Give(const Outcome& outcome, std::uint32_t* count) {
    if (outcome.count) *count = *outcome.count;
    return outcome.status;
  }

  static BOOL Control(void* self, DWORD, const void*, DWORD, void*, DWORD, DWORD*, DWORD* error) {
    auto& pipe = *static_cast<FakePipe*>(self);
    pipe.Abort();
    *error = pipe.abortError;
    return pipe.abortOk;
  }
  static constexpr DriverObjectOps kOps{&Control, nullptr};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Outcome> queued_;
  std::uint64_t epoch_ = 0;
  Outcome ending_;
  int pending_ = 0;
  int started_ = 0;
  HANDLE handle_ = nullptr;
};
