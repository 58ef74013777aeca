// The resolved device and the constants of the device the tool talks to.
#pragma once

#include <aiousb/aiousb.h>

#include <atomic>
#include <cstdint>

// Written by the resolve on the main thread, read by the abort and by every
// worker before each read: one untorn 32-bit value, no ordering needed.
extern std::atomic<std::uint32_t> DeviceIndex;

// The library's own values, under the names the program uses.
inline constexpr std::uint32_t NoDeviceIndex = AIOUSB_DI_NONE;
inline constexpr std::uint32_t diOnly = AIOUSB_DI_ONLY;
inline constexpr std::uint32_t DeviceSlotCount = AIOUSB_SLOT_COUNT;
inline constexpr std::uint8_t BulkInPipe = AIOUSB_BULK_IN_PIPE;  // endpoint 6, direction IN
inline constexpr std::uint32_t BulkBlockSize = AIOUSB_BULK_BLOCK_SIZE;
