// The slot table behind the C interface: 32 slots, each holding the device a
// scan put there, and the handle made for it.
#pragma once

#include "Backend.h"

#include <aiousb/aiousb.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace aiousb {

// What a read met on its way, for the trace: filled only while calls are
// traced.
struct ReadNote {
  std::optional<std::uint64_t> abortNs;  // when an abort found it pending
};

class Library {
 public:
  static constexpr std::uint32_t kSlots = AIOUSB_SLOT_COUNT;

  explicit Library(std::unique_ptr<Backend> backend);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  std::uint32_t CloseDevice(std::uint32_t slot);
  // A rescan that fails (an exception) leaves the slots as they were.
  std::uint32_t GetDevices();
  // The slots that hold a device, as GetDevices answers; never fails.
  std::uint32_t OccupiedSlots() noexcept;
  std::uint32_t ResolveDeviceIndex(std::uint32_t mode);
  std::uint32_t GetDeviceHandle(std::uint32_t slot, void** handle);
  std::uint32_t GenericBulkIn(std::uint32_t slot, std::uint32_t pipe, void* data,
                              std::uint32_t size, std::uint32_t* bytesRead,
                              ReadNote* note = nullptr);

 private:
  struct Slot {
    std::shared_ptr<Device> device;
    std::string key;  // the device's, taken when it was placed
    void* handle = nullptr;
  };
  static void CloseSlot(Slot slot);

  std::unique_ptr<Backend> backend_;
  std::mutex mutex_;  // guards slots_
  std::array<Slot, kSlots> slots_;
};

// The process's library, built from the environment on first use and never
// destroyed: reads may still wait inside it while the process exits. Its
// settings set the diagnostics' level before it is built.
Library& TheLibrary();

}  // namespace aiousb
