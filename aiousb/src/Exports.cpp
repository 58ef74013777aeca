// The library's C interface over the process's slot table. No exception may
// cross it: each one becomes a status.
#include "Library.h"
#include "Status.h"

#include <aiousb/aiousb.h>

#include <new>

#define AIOUSB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

template <class Call>
uint32_t Guarded(Call call, uint32_t onFailure) noexcept {
  try {
    return call(aiousb::TheLibrary());
  } catch (const std::bad_alloc&) {
    return onFailure == AIOUSB_DI_NONE ? onFailure : ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return onFailure;
  }
}

}  // namespace

AIOUSB_EXPORT uint32_t AIOUSB_CloseDevice(uint32_t DeviceIndex) {
  return Guarded([&](auto& lib) { return lib.CloseDevice(DeviceIndex); }, ERROR_GEN_FAILURE);
}

AIOUSB_EXPORT uint32_t GetDevices(void) {
  return Guarded([](auto& lib) { return lib.GetDevices(); }, 0);
}

AIOUSB_EXPORT uint32_t ResolveDeviceIndex(uint32_t DeviceIndex) {
  return Guarded([&](auto& lib) { return lib.ResolveDeviceIndex(DeviceIndex); }, AIOUSB_DI_NONE);
}

AIOUSB_EXPORT uint32_t GetDeviceHandle(uint32_t DeviceIndex, void** Handle) {
  return Guarded([&](auto& lib) { return lib.GetDeviceHandle(DeviceIndex, Handle); },
                 ERROR_GEN_FAILURE);
}

AIOUSB_EXPORT uint32_t AWU_GenericBulkIn(uint32_t DeviceIndex, uint32_t PipeID, void* pData,
                                         uint32_t DataSize, uint32_t* BytesRead) {
  return Guarded(
      [&](auto& lib) { return lib.GenericBulkIn(DeviceIndex, PipeID, pData, DataSize, BytesRead); },
      ERROR_GEN_FAILURE);
}
