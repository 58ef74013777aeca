// What the library needs of a kind of hardware: a scan for candidate devices
// and, per device, reads, the abort request and a close.
//
// Threads and locks, for every operation below: the library calls it on the
// thread of the call into the library and never holds its slot lock (or any
// other lock of its own) meanwhile. Any operation may run at the same time as
// any other, on the same device too, and any may still come after Close, from
// a caller that took the device from its slot just before: it must then
// return at once. "May block" means the call may wait on the system or on
// other threads; one that does not block still takes the backend's own locks
// briefly. docs/threads.md has the whole picture.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace aiousb {

// Outcome of a driver request: a failure may carry an error of 0.
struct ControlResult {
  bool ok = true;
  std::uint32_t error = 0;
};

// One device as a slot holds it, from the scan that found it to its close.
class Device {
 public:
  virtual ~Device() = default;

  // Stable identity across scans, so a rescan keeps the device's slot.
  // Does not block.
  virtual std::string Key() const = 0;

  // Makes the device ready for control requests (GetDeviceHandle). May block
  // (real hardware: the open and the interface claim wait on the kernel);
  // called again after it succeeded, it answers at once.
  virtual std::uint32_t Open() = 0;

  // Waits until the transfer ends: data, AbortPipe, Close or the device's
  // loss. Returns a status; *transferred holds the bytes received, also for a
  // read ended by AbortPipe. Called on the reader's thread, several at once.
  virtual std::uint32_t BulkIn(std::uint8_t endpoint, void* data, std::uint32_t size,
                               std::uint32_t* transferred) = 0;

  // Ends every read pending on the endpoint. Does not block: it returns once
  // the reads are told, and they come back on their own threads (the
  // simulated device's abort-delay fault makes it wait, as a slow driver).
  virtual ControlResult AbortPipe(std::uint8_t endpoint) = 0;

  // Ends every read in flight with ERROR_OPERATION_ABORTED and releases the
  // device; later calls fail. Blocks until no read is left inside. May be
  // called more than once; a later call does nothing more.
  virtual void Close() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Candidate devices in a stable order; at most the first 32 are used. May
  // block (real hardware: the bus is listed and descriptors are read).
  virtual std::vector<std::shared_ptr<Device>> Scan() = 0;
};

}  // namespace aiousb
