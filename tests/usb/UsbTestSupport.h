// The library over the libusb backend and an emulated bus, as the tool uses
// it: resolve, reads on their own threads, the abort request on the handle.
#pragma once

#include "EmulatedUsb.h"

#include <Library.h>
#include <Settings.h>
#include <UsbBackend.h>
#include <aiousb/aiousb.h>
#include <win32/win32.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>
#include <vector>

namespace usbtest {

struct ReadResult {
  std::uint32_t status;
  std::uint32_t count;
  std::vector<std::uint8_t> data;
};

struct AbortResult {
  BOOL ok;
  DWORD error;
};

// One emulated bus and the library over it. Add devices, then Start.
struct UsbRig {
  void Start(const aiousb::UsbSettings& settings = {}) {
    library = std::make_unique<aiousb::Library>(aiousb::MakeUsbBackend(settings));
  }

  std::uint32_t Resolve() {
    for (std::uint32_t slot = 0; slot < AIOUSB_SLOT_COUNT; ++slot) library->CloseDevice(slot);
    library->GetDevices();
    return library->ResolveDeviceIndex(AIOUSB_DI_ONLY);
  }

  std::future<ReadResult> StartRead(std::uint32_t slot, std::uint32_t size = 512) {
    aiousb::Library* lib = library.get();
    return std::async(std::launch::async, [lib, slot, size] {
      ReadResult result{0, 0, std::vector<std::uint8_t>(size)};
      result.status = lib->GenericBulkIn(slot, 0x86, result.data.data(), size, &result.count);
      return result;
    });
  }

  AbortResult Abort(std::uint32_t slot) {
    HANDLE handle = nullptr;
    if (const std::uint32_t status = library->GetDeviceHandle(slot, &handle); status != 0) {
      return {WIN32_FALSE, status};
    }
    std::uint8_t pipe = 0x86;
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(handle, AIOUSB_IOCTL_ADAPT_ABORT_PIPE, &pipe, 1, nullptr, 0,
                                    &returned, nullptr);
    return {ok, ok ? 0 : GetLastError()};
  }

  EmulatedBus bus;
  std::unique_ptr<aiousb::Library> library;  // after bus: closed before the bus goes
};

// Fails the test rather than letting libusb look at the real bus.
inline void RequireEmulation(const EmulatedBus& bus) {
  ASSERT_TRUE(bus.Active())
      << "run with LD_PRELOAD=libumockdev-preload.so.0 (or under umockdev-wrapper)";
}

class UsbLibraryTest : public testing::Test, protected UsbRig {
 protected:
  void SetUp() override { RequireEmulation(bus); }
};

}  // namespace usbtest
