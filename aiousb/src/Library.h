// The slot table behind the C interface: 32 slots, each holding the device a
// scan put there, and the handle made for it.
#pragma once

#include "Backend.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

namespace aiousb {

class Library {
 public:
  static constexpr std::uint32_t kSlots = 32;

  explicit Library(std::unique_ptr<Backend> backend);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  std::uint32_t CloseDevice(std::uint32_t slot);
  std::uint32_t GetDevices();
  std::uint32_t ResolveDeviceIndex(std::uint32_t mode);
  std::uint32_t GetDeviceHandle(std::uint32_t slot, void** handle);
  std::uint32_t GenericBulkIn(std::uint32_t slot, std::uint32_t pipe, void* data,
                              std::uint32_t size, std::uint32_t* bytesRead);

 private:
  struct Slot {
    std::shared_ptr<Device> device;
    void* handle = nullptr;
  };
  static void CloseSlot(Slot slot);

  std::unique_ptr<Backend> backend_;
  std::mutex mutex_;  // guards slots_
  std::array<Slot, kSlots> slots_;
};

// The process's library, built from the environment on first use and never
// destroyed: reads may still wait inside it while the process exits.
Library& TheLibrary();

}  // namespace aiousb
