#include "Trace.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace aiousb::trace {
namespace {

// Room for a line's text; a longer one is cut. Well below PIPE_BUF, so that
// even a reader on a pipe gets each line in one piece.
constexpr std::size_t kRoom = 1024;

std::uint64_t MonotonicNs() {
  static const auto origin = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now() - origin)
                                        .count());
}

std::uint64_t KernelThreadId() {
  // The id that ps -L, top and gdb show.
  thread_local const auto id = static_cast<std::uint64_t>(::gettid());
  return id;
}

void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Never destroyed: threads may trace while the process exits.
struct Channel {
  std::mutex mutex;  // one line at a time
  Sink sink = DefaultSink();
};

Channel& TheChannel() {
  static Channel* channel = new Channel;
  return *channel;
}

}  // namespace

Sink DefaultSink() {
  return {&MonotonicNs, &KernelThreadId, &WriteStderr};
}

void SetLevel(int level) {
  MonotonicNs();  // the library starts now: stamps count from here
  detail::level.store(std::clamp(level, 0, kMaxLevel), std::memory_order_relaxed);
}

void SetSink(Sink sink) {
  Channel& channel = TheChannel();
  std::lock_guard lock(channel.mutex);
  channel.sink = std::move(sink);
}

std::uint64_t NowNs() {
  return TheChannel().sink.clockNs();
}

std::uint64_t ThreadId() {
  return TheChannel().sink.threadId();
}

void Line(int level, const char* format, ...) {
  if (!On(level)) return;
  char text[kRoom];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length < 0) return;
  if (static_cast<std::size_t>(length) >= sizeof text) {
    std::memcpy(text + sizeof text - 4, "...", 4);
  }

  Channel& channel = TheChannel();
  char line[kRoom + 64];
  // Stamped under the lock, so that the lines' times rise down the stream.
  std::lock_guard lock(channel.mutex);
  int size;
  if (On(kError)) {
    size = std::snprintf(line, sizeof line, "aiousb [%10.3f] [%llu] %s\n",
                         static_cast<double>(channel.sink.clockNs()) / 1e6,
                         static_cast<unsigned long long>(channel.sink.threadId()), text);
  } else {
    size = std::snprintf(line, sizeof line, "aiousb: %s\n", text);
  }
  if (size <= 0) return;
  channel.sink.write(
      std::string_view(line, std::min(static_cast<std::size_t>(size), sizeof line - 1)));
}

Index::Index(std::uint32_t value) {
  if (value < 0x10000) {
    std::snprintf(text, sizeof text, "%u", value);
  } else {
    std::snprintf(text, sizeof text, "0x%X", value);
  }
}

}  // namespace aiousb::trace
