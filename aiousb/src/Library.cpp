/*
 * Keeps the slot table and carries out the calls on it. One mutex guards the slots, and it is held
 * just long enough to copy, swap or compare them. Scans, opens, reads and closes run outside it on
 * a shared_ptr or on a slot taken out of the table, so a slow device does not hold up calls on
 * other slots. The price is that a slot may change meanwhile, which GetDeviceHandle checks for
 * afterwards.
 */
#include "Library.h"

#include "Driver.h"
#include "PendingReads.h"
#include "Settings.h"
#include "SimBackend.h"
#include "Status.h"
#include "Trace.h"
#include "UsbBackend.h"

#include <aiousb/aiousb.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace aiousb {

Library::Library(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

Library::~Library() {
  for (std::uint32_t slot = 0; slot < kSlots; ++slot) CloseDevice(slot);
}

// Call without the slot lock: Close blocks until no read is left inside the device. The slot comes
// by value, already out of the table, and its shared_ptr keeps the device alive until Close
// returns.
void Library::CloseSlot(Slot slot) {
  if (slot.handle) CloseHandle(slot.handle);
  if (slot.device) slot.device->Close();
}

std::uint32_t Library::CloseDevice(std::uint32_t slot) {
  if (slot >= kSlots) return ERROR_INVALID_PARAMETER;
  Slot closing;
  {
    std::lock_guard lock(mutex_);
    // Emptying the slot under the lock means that of two concurrent closes just one gets the
    // handle, so it is not closed twice.
    closing = std::exchange(slots_[slot], Slot{});
  }
  CloseSlot(std::move(closing));
  return ERROR_SUCCESS;
}

std::uint32_t Library::GetDevices() {
  auto found = backend_->Scan();
  if (found.size() > kSlots) found.resize(kSlots);
  // Everything that may fail comes before the lock: the slots change all at
  // once or not at all.
  std::vector<std::string> keys;
  keys.reserve(found.size());
  for (const auto& device : found) keys.push_back(device->Key());

  // Collects the slots taken out under the lock, so that they can be closed once it is released.
  std::array<Slot, kSlots> replaced;
  std::uint32_t mask = 0;
  {
    std::lock_guard lock(mutex_);
    for (std::uint32_t i = 0; i < kSlots; ++i) {
      Slot& slot = slots_[i];
      const bool next = i < found.size();
      // On a match the slot keeps its existing Device and handle, so reads in flight go on, and
      // the newly scanned object is dropped with found.
      const bool same = slot.device && next && slot.key == keys[i];
      if (!same) {
        replaced[i] = std::exchange(slot, Slot{});
        if (next) {
          slot.device = std::move(found[i]);
          slot.key = std::move(keys[i]);
        }
      }
      // Bit i stands for slot i: devices in slots 0 and 2 give 0x5.
      if (slot.device) mask |= 1u << i;
    }
  }
  for (auto& slot : replaced) CloseSlot(std::move(slot));
  return mask;
}

std::uint32_t Library::OccupiedSlots() noexcept {
  try {
    std::lock_guard lock(mutex_);
    std::uint32_t mask = 0;
    for (std::uint32_t i = 0; i < kSlots; ++i) {
      if (slots_[i].device) mask |= 1u << i;
    }
    return mask;
  } catch (...) {  // the lock itself failed
    return 0;
  }
}

std::uint32_t Library::ResolveDeviceIndex(std::uint32_t mode) {
  std::lock_guard lock(mutex_);
  if (mode < kSlots) return slots_[mode].device ? mode : AIOUSB_DI_NONE;
  if (mode != AIOUSB_DI_ONLY) return AIOUSB_DI_NONE;
  std::uint32_t only = AIOUSB_DI_NONE;
  for (std::uint32_t i = 0; i < kSlots; ++i) {
    if (!slots_[i].device) continue;
    // A second device makes the answer ambiguous. With slots 0 and 3 occupied, only becomes 0, and
    // slot 3 then ends the search with AIOUSB_DI_NONE.
    if (only != AIOUSB_DI_NONE) return AIOUSB_DI_NONE;
    only = i;
  }
  return only;
}

std::uint32_t Library::GetDeviceHandle(std::uint32_t slot, void** handle) {
  if (handle == nullptr || slot >= kSlots) return ERROR_INVALID_PARAMETER;
  // Each pass opens the device without the lock, then checks that the slot still holds it. If not,
  // the next pass starts from the slot's present state, and an emptied slot answers
  // ERROR_DEV_NOT_EXIST.
  while (true) {
    std::shared_ptr<Device> device;
    {
      std::lock_guard lock(mutex_);
      const Slot& s = slots_[slot];
      if (!s.device) return ERROR_DEV_NOT_EXIST;
      if (s.handle) {
        *handle = s.handle;
        return ERROR_SUCCESS;
      }
      device = s.device;
    }
    // Opening real hardware can take long (the claim waits on the kernel):
    // reads starting meanwhile must not queue behind it on the slot lock.
    if (const std::uint32_t status = device->Open(); status != ERROR_SUCCESS) {
      std::lock_guard lock(mutex_);
      // The error is reported just when it concerns the slot's current device; an open that failed
      // because the device was replaced is retried on the new one.
      if (slots_[slot].device == device) return status;
      continue;  // closed or rescanned meanwhile
    }
    void* made = CreateDriverHandle(device);
    if (!made) return ERROR_NOT_ENOUGH_MEMORY;

    // Holds the new handle until the slot takes it. If two callers make one each, the second finds
    // s.handle set, returns that one and closes its own below, outside the lock.
    void* unused = made;
    bool again = false;
    {
      std::lock_guard lock(mutex_);
      Slot& s = slots_[slot];
      if (s.device == device) {
        if (!s.handle) s.handle = std::exchange(unused, nullptr);
        *handle = s.handle;  // ours, or one another caller made meanwhile
      } else {
        // Closed or rescanned while we opened: answer for the slot as it is.
        again = true;
      }
    }
    if (unused) CloseHandle(unused);
    if (!again) return ERROR_SUCCESS;
  }
}

std::uint32_t Library::GenericBulkIn(std::uint32_t slot, std::uint32_t pipe, void* data,
                                     std::uint32_t size, std::uint32_t* bytesRead, ReadNote* note) {
  // Without the range check the cast below would cut a pipe such as 0x186 down to 0x86 and read
  // from the wrong endpoint.
  if (bytesRead == nullptr || pipe > 0xFF) return ERROR_INVALID_PARAMETER;
  if (slot >= kSlots) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Device> device;
  {
    std::lock_guard lock(mutex_);
    device = slots_[slot].device;
  }
  if (!device) return ERROR_DEV_NOT_EXIST;
  const auto endpoint = static_cast<std::uint8_t>(pipe);
  // Registered before the read starts, so an abort that arrives while it waits can find it.
  std::optional<PendingReads::Token> pending;
  if (trace::On(trace::kCall)) {
    pending = ThePendingReads().Begin(device.get(), endpoint, trace::ThreadId(), trace::NowNs());
  }
  std::uint32_t received = 0;
  const std::uint32_t status = device->BulkIn(endpoint, data, size, &received);
  if (pending) {
    const auto abortNs = ThePendingReads().End(*pending);
    if (note) note->abortNs = abortNs;
  }
  *bytesRead = received;
  return status;
}

Library& TheLibrary() {
  // The static's initialiser runs once even when several threads make the first call; if it
  // throws, the next call tries again.
  static Library* library = [] {
    // The diagnostics' level is itself one of the settings, so problems are gathered as text and
    // written after the level is set.
    std::ostringstream problems;
    const Settings settings =
        ReadSettings([](const char* name) { return std::getenv(name); }, problems);
    trace::SetLevel(settings.debug);
    std::istringstream lines(problems.str());
    for (std::string line; std::getline(lines, line);)
      trace::Line(trace::kNotice, "%s", line.c_str());

    std::unique_ptr<Backend> backend;
    if (settings.backend == Settings::Kind::Usb) {
      backend = MakeUsbBackend(settings.usb);
    } else {
      backend = std::make_unique<SimBackend>(settings.sim);
    }
    trace::Line(trace::kCall, "library starts: %s backend, diagnostics at level %d",
                settings.backend == Settings::Kind::Usb ? "usb" : "sim", settings.debug);
    return new Library(std::move(backend));
  }();
  return *library;
}

}  // namespace aiousb
