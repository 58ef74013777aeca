// USB devices emulated with umockdev: a testbed with a root hub and devices
// whose usbfs requests are answered here, as the kernel would. Reads stay
// pending until the test completes them, discards come back as cancelled
// URBs, and an unplug ends every URB in flight with -ESHUTDOWN.
#pragma once

#include <umockdev.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace usbtest {

struct DeviceSpec {
  std::uint8_t port;              // on the root hub of bus 1
  std::uint16_t vendor = 0x1209;  // a test vendor:product pair
  std::uint16_t product = 0x0001;
  std::uint8_t bulkIn = 0x86;
};

class EmulatedDevice {
 public:
  EmulatedDevice(UMockdevTestbed* testbed, const DeviceSpec& desc);
  ~EmulatedDevice();
  EmulatedDevice(const EmulatedDevice&) = delete;
  EmulatedDevice& operator=(const EmulatedDevice&) = delete;

  // Blocks until this many reads wait on the device.
  void WaitPending(std::size_t count);
  // Ends the oldest waiting read: with data, or with a usbfs URB status
  // (a negative errno) and no data.
  void Complete(std::vector<std::uint8_t> data, int urbStatus = 0);
  // From now on the device is gone: reads in flight end with -ESHUTDOWN,
  // new requests fail with ENODEV.
  void Unplug();
  // While error is not 0, every reap fails with it (a broken host
  // controller, as libusb's event handling would meet it).
  void FailReaps(int error);

  // What the device was asked, in order: "claim 0", "submit 86",
  // "discard", "release 0".
  std::vector<std::string> Requests();
  // The first entry equal to request, or -1.
  int IndexOf(const std::string& request);

 private:
  struct Urb {
    UMockdevIoctlData* urb;     // our reference to the client's URB
    UMockdevIoctlData* buffer;  // its data buffer
    bool ended = false;
    int status = 0;
    std::vector<std::uint8_t> data;
  };

  struct Answer {
    long result;
    int error;
  };

  // What the testbed's thread calls through: it outlives the device, since
  // a request can be in flight while the device is destroyed.
  struct Door {
    std::mutex mutex;
    EmulatedDevice* device = nullptr;
  };

  static gboolean OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer door);
  Answer Handle(UMockdevIoctlClient* client);
  std::size_t PendingLocked() const;

  UMockdevIoctlBase* handler_;
  std::shared_ptr<Door> door_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Urb> urbs_;  // submitted and not yet reaped
  bool gone_ = false;
  int reapError_ = 0;
  std::vector<std::string> requests_;
};

class EmulatedBus {
 public:
  // Without its root hub the bus is no bus at all: a system without USB.
  explicit EmulatedBus(bool rootHub = true);
  ~EmulatedBus();
  EmulatedBus(const EmulatedBus&) = delete;
  EmulatedBus& operator=(const EmulatedBus&) = delete;

  // Add every device before the backend is made: libusb reads the bus when
  // its context starts.
  EmulatedDevice& Add(const DeviceSpec& desc);

  // Whether this process runs with umockdev's preload; without it libusb
  // would see the real bus.
  bool Active() const { return active_; }

 private:
  UMockdevTestbed* testbed_;
  bool active_;
  std::vector<std::unique_ptr<EmulatedDevice>> devices_;
};

}  // namespace usbtest
