// The reads in flight, kept only while calls are traced: an abort names the
// reads it finds pending on the pipe, and each of them says, when it comes
// back, how long after the abort that was.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

namespace aiousb {

class Device;

class PendingReads {
 public:
  struct Read {
    const Device* device;
    std::uint8_t endpoint;
    std::uint64_t threadId;
    std::uint64_t startNs;
    std::optional<std::uint64_t> abortNs;  // set by the last abort that found it
  };
  using Token = std::list<Read>::iterator;

  Token Begin(const Device* device, std::uint8_t endpoint, std::uint64_t threadId,
              std::uint64_t nowNs);
  // Forgets the read; returns the time of the abort that found it, if one did.
  std::optional<std::uint64_t> End(Token token);
  // The reads pending on the pipe, each marked as found by an abort at nowNs.
  std::vector<Read> Find(const Device* device, std::uint8_t endpoint, std::uint64_t nowNs);
  // Takes back the marks of an abort at abortNs that failed.
  void Unmark(const Device* device, std::uint8_t endpoint, std::uint64_t abortNs);

 private:
  std::mutex mutex_;
  std::list<Read> reads_;  // guarded by mutex_
};

// The process's reads, across all libraries and devices.
PendingReads& ThePendingReads();

}  // namespace aiousb
