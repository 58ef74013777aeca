// A backend whose devices do what the test says, when it says, and a trace
// sink with a clock that moves only when the test (or a device) moves it.
#pragma once

#include <Backend.h>
#include <Trace.h>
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

// Lines written at the level given, stamped with a clock set by hand and
// thread ids 1, 2, ... in the order the threads first trace.
class TraceCapture {
 public:
  explicit TraceCapture(int level) {
    aiousb::trace::SetSink({[this] {
                              ++clockReads;
                              return nowNs.load();
                            },
                            [this] {
                              std::lock_guard lock(mutex_);
                              const auto [it, added] =
                                  ids_.emplace(std::this_thread::get_id(), ids_.size() + 1);
                              return static_cast<std::uint64_t>(it->second);
                            },
                            [this](std::string_view line) {
                              std::lock_guard lock(mutex_);
                              lines_.emplace_back(line);
                            }});
    aiousb::trace::SetLevel(level);
  }
  ~TraceCapture() {
    aiousb::trace::SetLevel(aiousb::trace::kNotice);
    aiousb::trace::SetSink(aiousb::trace::DefaultSink());
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  void SetMs(double ms) { nowNs = static_cast<std::uint64_t>(ms * 1e6 + 0.5); }
  void AdvanceMs(double ms) { nowNs += static_cast<std::uint64_t>(ms * 1e6 + 0.5); }

  // The lines so far, each without its newline; forgets them.
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    for (std::string& line : lines_) {
      if (!line.empty() && line.back() == '\n') line.pop_back();
      lines.push_back(std::move(line));
    }
    lines_.clear();
    return lines;
  }
  std::size_t Written() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

  std::atomic<std::uint64_t> nowNs{0};
  std::atomic<int> clockReads{0};

 private:
  std::mutex mutex_;
  std::map<std::thread::id, std::size_t> ids_;
  std::vector<std::string> lines_;
};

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
    beforeRead();
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return closed_ || !ends_.empty(); });
    --waiting_;
    changed_.notify_all();
    if (closed_) return ERROR_OPERATION_ABORTED;
    const ReadEnd end = ends_.front();
    ends_.pop_front();
    *transferred = end.count;
    return end.status;
  }

  aiousb::ControlResult AbortPipe(std::uint8_t) override { return abort(); }

  void Close() override {
    std::unique_lock lock(mutex_);
    closed_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return waiting_ == 0; });
  }

  // Blocks until this many reads wait; false after 20 s.
  bool WaitFor(unsigned count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ == count; });
  }
  // Ends one waiting read.
  void End(ReadEnd end) {
    std::lock_guard lock(mutex_);
    ends_.push_back(end);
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

  std::vector<std::shared_ptr<aiousb::Device>> Scan() override {
    beforeScan();
    return devices;
  }
};

}  // namespace scripted
