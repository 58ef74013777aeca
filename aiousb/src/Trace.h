// The library's diagnostics on stderr: one whole line per event, filtered by
// the level that AIOUSB_DEBUG sets. Below its level a line costs one relaxed
// load: nothing is formatted and no lock is taken.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace aiousb::trace {

enum Level : int {
  kNotice = 0,   // failures nothing else reports: said even with tracing off
  kError = 1,    // every failure, with its cause
  kWarning = 2,  // oddities that did not fail a call
  kCall = 3,     // every exported call, and each pending read an abort finds
  kDetail = 4,   // the backends' own steps, libusb's log
};
constexpr int kMaxLevel = kDetail;

namespace detail {
inline std::atomic<int> level{kNotice};
}

inline bool On(int level) {
  return level <= detail::level.load(std::memory_order_relaxed);
}

// Set once, when the library reads its settings.
void SetLevel(int level);

// What lines are stamped with and where they go. Tests put fakes here before
// any thread traces; the default is the monotonic clock, the kernel's thread
// id and stderr.
struct Sink {
  std::function<std::uint64_t()> clockNs;  // monotonic, in nanoseconds
  std::function<std::uint64_t()> threadId;
  std::function<void(std::string_view line)> write;  // one whole line, newline included
};
void SetSink(Sink sink);
Sink DefaultSink();

// The sink's clock: what durations are measured with.
std::uint64_t NowNs();
std::uint64_t ThreadId();

// Formats and writes one line if its level is on. Tracing off (level 0) a
// line is "aiousb: TEXT"; on, it carries the time in milliseconds and the
// thread: "aiousb [    12.345] [4242] TEXT". A text longer than a line's
// room is cut, and ends in "...".
void Line(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Milliseconds between two readings of NowNs, for "(%.3f ms)".
inline double Ms(std::uint64_t fromNs, std::uint64_t toNs) {
  return static_cast<double>(toNs - fromNs) / 1e6;
}

// A 32-bit index or mode as a trace shows it: slots in decimal, the modes and
// other large values in hexadecimal.
struct Index {
  explicit Index(std::uint32_t value);
  const char* c_str() const { return text; }
  char text[16];
};

}  // namespace aiousb::trace
