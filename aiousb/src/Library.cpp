#include "Library.h"

#include "Driver.h"
#include "Settings.h"
#include "SimBackend.h"
#include "UsbBackend.h"
#include "Status.h"

#include <aiousb/aiousb.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>

namespace aiousb {

Library::Library(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

Library::~Library() {
  for (std::uint32_t slot = 0; slot < kSlots; ++slot) CloseDevice(slot);
}

void Library::CloseSlot(Slot slot) {
  if (slot.handle) CloseHandle(slot.handle);
  if (slot.device) slot.device->Close();
}

std::uint32_t Library::CloseDevice(std::uint32_t slot) {
  if (slot >= kSlots) return ERROR_INVALID_PARAMETER;
  Slot closing;
  {
    std::lock_guard lock(mutex_);
    closing = std::exchange(slots_[slot], Slot{});
  }
  CloseSlot(std::move(closing));
  return ERROR_SUCCESS;
}

std::uint32_t Library::GetDevices() {
  auto found = backend_->Scan();
  if (found.size() > kSlots) found.resize(kSlots);

  std::array<Slot, kSlots> replaced;
  std::uint32_t mask = 0;
  {
    std::lock_guard lock(mutex_);
    for (std::uint32_t i = 0; i < kSlots; ++i) {
      Slot& slot = slots_[i];
      const std::shared_ptr<Device>* next = i < found.size() ? &found[i] : nullptr;
      const bool same = slot.device && next && slot.device->Key() == (*next)->Key();
      if (!same) {
        replaced[i] = std::exchange(slot, Slot{});
        if (next) slot.device = *next;
      }
      if (slot.device) mask |= 1u << i;
    }
  }
  for (auto& slot : replaced) CloseSlot(std::move(slot));
  return mask;
}

std::uint32_t Library::ResolveDeviceIndex(std::uint32_t mode) {
  std::lock_guard lock(mutex_);
  if (mode < kSlots) return slots_[mode].device ? mode : AIOUSB_DI_NONE;
  if (mode != AIOUSB_DI_ONLY) return AIOUSB_DI_NONE;
  std::uint32_t only = AIOUSB_DI_NONE;
  for (std::uint32_t i = 0; i < kSlots; ++i) {
    if (!slots_[i].device) continue;
    if (only != AIOUSB_DI_NONE) return AIOUSB_DI_NONE;
    only = i;
  }
  return only;
}

std::uint32_t Library::GetDeviceHandle(std::uint32_t slot, void** handle) {
  if (handle == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(mutex_);
  if (slot >= kSlots) return ERROR_INVALID_PARAMETER;
  Slot& s = slots_[slot];
  if (!s.device) return ERROR_DEV_NOT_EXIST;
  if (!s.handle) {
    if (const std::uint32_t status = s.device->Open(); status != ERROR_SUCCESS) return status;
    s.handle = CreateDriverHandle(s.device);
    if (!s.handle) return ERROR_NOT_ENOUGH_MEMORY;
  }
  *handle = s.handle;
  return ERROR_SUCCESS;
}

std::uint32_t Library::GenericBulkIn(std::uint32_t slot, std::uint32_t pipe, void* data,
                                     std::uint32_t size, std::uint32_t* bytesRead) {
  if (bytesRead == nullptr || pipe > 0xFF) return ERROR_INVALID_PARAMETER;
  if (slot >= kSlots) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Device> device;
  {
    std::lock_guard lock(mutex_);
    device = slots_[slot].device;
  }
  if (!device) return ERROR_DEV_NOT_EXIST;
  std::uint32_t received = 0;
  const std::uint32_t status =
      device->BulkIn(static_cast<std::uint8_t>(pipe), data, size, &received);
  *bytesRead = received;
  return status;
}

Library& TheLibrary() {
  static Library* library = [] {
    const Settings settings =
        ReadSettings([](const char* name) { return std::getenv(name); }, std::cerr);
    std::unique_ptr<Backend> backend;
    if (settings.backend == Settings::Kind::Usb) {
      backend = MakeUsbBackend(settings.usb);
    } else {
      backend = std::make_unique<SimBackend>(settings.sim);
    }
    return new Library(std::move(backend));
  }();
  return *library;
}

}  // namespace aiousb
