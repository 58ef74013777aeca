/*
 * Rescans the devices and publishes the index found.
 */
#include "Resolve.h"

#include "AIOUSB.h"
#include "DeviceIndex.h"

void ResolveDevice(const AppendLine& append) {
  // Stored first, so that a read or abort started during the rescan gets NoDeviceIndex, not the
  // old index.
  DeviceIndex.store(NoDeviceIndex, std::memory_order_relaxed);
  for (std::uint32_t slot = 0; slot < DeviceSlotCount; ++slot) AIOUSB_CloseDevice(slot);
  GetDevices();
  const std::uint32_t index = ResolveDeviceIndex(diOnly);
  DeviceIndex.store(index, std::memory_order_relaxed);
  append(index == NoDeviceIndex ? DeviceNotFoundLine() : DeviceFoundLine(index));
}
