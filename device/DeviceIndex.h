// The resolved device and the constants of the device the tool talks to.
#pragma once

#include <atomic>
#include <cstdint>

// Written by the resolve on the main thread, read by the abort and by every
// worker before each read: one untorn 32-bit value, no ordering needed.
extern std::atomic<std::uint32_t> DeviceIndex;

inline constexpr std::uint32_t NoDeviceIndex = 0xFFFFFFFF;
inline constexpr std::uint32_t diOnly = 0xFFFFFFFD;
inline constexpr std::uint32_t DeviceSlotCount = 32;
inline constexpr std::uint8_t BulkInPipe = 0x86;  // endpoint 6, direction IN
inline constexpr std::uint32_t BulkBlockSize = 512;
