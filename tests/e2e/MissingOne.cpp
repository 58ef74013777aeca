// A device library that lacks GetDeviceHandle: the program must not start with it.
#include <aiousb/aiousb.h>

#include <cstdint>

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT std::uint32_t AIOUSB_CloseDevice(std::uint32_t) {
  return 0;
}
EXPORT std::uint32_t GetDevices() {
  return 0;
}
EXPORT std::uint32_t ResolveDeviceIndex(std::uint32_t) {
  return 0xFFFFFFFF;
}
EXPORT std::uint32_t AWU_GenericBulkIn(std::uint32_t, std::uint32_t, void*, std::uint32_t,
                                       std::uint32_t* read) {
  *read = 0;
  return 31;
}
