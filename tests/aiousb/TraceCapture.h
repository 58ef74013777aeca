// A trace sink for tests: the lines the library writes at the level given,
// stamped with a clock that moves only when the test (or a scripted device)
// moves it, and thread ids 1, 2, ... in the order the threads first trace.
#pragma once

#include <Trace.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace scripted {

class TraceCapture {
 public:
  // With realClock the lines carry the library's own times instead.
  explicit TraceCapture(int level, bool realClock = false) {
    aiousb::trace::SetSink(
        {[this, realClock] {
           ++clockReads;
           return realClock ? aiousb::trace::DefaultSink().clockNs() : nowNs.load();
         },
         [this] {
           std::lock_guard lock(mutex_);
           const auto [it, added] = ids_.emplace(std::this_thread::get_id(), ids_.size() + 1);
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

}  // namespace scripted
