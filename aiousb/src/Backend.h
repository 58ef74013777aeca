// What the library needs of a kind of hardware: a scan for candidate devices
// and, per device, reads, the abort request and a close.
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
  virtual std::string Key() const = 0;

  // Makes the device ready for control requests (GetDeviceHandle).
  virtual std::uint32_t Open() = 0;

  // Waits until the transfer ends. Returns a status; *transferred holds the
  // bytes received, also for a read ended by AbortPipe.
  virtual std::uint32_t BulkIn(std::uint8_t endpoint, void* data, std::uint32_t size,
                               std::uint32_t* transferred) = 0;

  // Ends every read pending on the endpoint.
  virtual ControlResult AbortPipe(std::uint8_t endpoint) = 0;

  // Ends every read in flight with ERROR_OPERATION_ABORTED and releases the
  // device; later calls fail. Returns once no read is left inside.
  virtual void Close() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Candidate devices in a stable order; at most the first 32 are used.
  virtual std::vector<std::shared_ptr<Device>> Scan() = 0;
};

}  // namespace aiousb
