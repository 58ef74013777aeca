// A backend whose devices do what the test says, when it says.
#pragma once

#include "TraceCapture.h"

#include <Backend.h>
#include <win32/win32.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace scripted {

// How one read ends: the status BulkIn returns and the byte count it reports.
struct ReadEnd {
  std::uint32_t status;
  std::uint32_t count;
};

// A device whose reads wait until the test ends them.
class Device final : public aiousb::Device {
 public:
  explicit Device(std::string key) : key_(std::move(key)) {}

  std::function<std::uint32_t()> open = [] { return ERROR_SUCCESS; };
  std::function<aiousb::ControlResult()> abort = [] { return aiousb::ControlResult{}; };
  std::function<void()> beforeRead = [] {};  // may throw

  std::string Key() const override { return key_; }
  std::uint32_t Open() override { return open(); }

  std::uint32_t BulkIn(std::uint8_t, void*, std::uint32_t, std::uint32_t* transferred) override {
    // Runs before the lock is taken and the read is counted, so an exception here leaves waiting_
    // correct.
    beforeRead();
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    // An end queued before the read arrives is taken at once, without sleeping.
    changed_.wait(lock, [this] { return closed_ || !ends_.empty(); });
    --waiting_;
    // Tells Close and WaitFor that the count has dropped.
    changed_.notify_all();
    // Closing wins over queued ends, and the transferred count is then left untouched.
    if (closed_) return ERROR_OPERATION_ABORTED;
    const ReadEnd end = ends_.front();
    ends_.pop_front();
    *transferred = end.count;
    return end.status;
  }

  // Gives only the scripted answer; a waiting read goes on until End or Close.
  aiousb::ControlResult AbortPipe(std::uint8_t) override { return abort(); }

  // Returns only when the last waiting read has left. The device stays closed, so a later read is
  // aborted at once.
  void Close() override {
    std::unique_lock lock(mutex_);
    closed_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return waiting_ == 0; });
  }

  // Blocks until this many reads wait; false after 20 s.
  bool WaitFor(unsigned count) {
    std::unique_lock lock(mutex_);
    // Waits for exactly this count, not for at least as many.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ == count; });
  }
  // Ends one waiting read.
  void End(ReadEnd end) {
    std::lock_guard lock(mutex_);
    ends_.push_back(end);
    // Reads, WaitFor and Close share one condition variable, so waking a single waiter might wake
    // the wrong one.
    changed_.notify_all();
  }

 private:
  const std::string key_;
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned waiting_ = 0;
  bool closed_ = false;
  std::deque<ReadEnd> ends_;
};

class Backend final : public aiousb::Backend {
 public:
  std::vector<std::shared_ptr<aiousb::Device>> devices;
  std::function<void()> beforeScan = [] {};  // may throw

  // Hands out the same device objects on every scan, so a test can go on scripting a device the
  // library already holds.
  std::vector<std::shared_ptr<aiousb::Device>> Scan() override {
    beforeScan();
    return devices;
  }
};

}  // namespace scripted
