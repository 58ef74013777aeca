// The library's C interface over the process's slot table. No exception may
// cross it: each one becomes a status, and the diagnostics say what it was.
#include "Api.h"
#include "Caught.h"
#include "Library.h"
#include "Status.h"

#include <aiousb/aiousb.h>

#include <cstdio>
#include <optional>

#define AIOUSB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Runs the call on the process's library, built on first use. When the
// library cannot be built the caller gets a status for the failure, or
// `otherwise` where the result is not a status.
template <class Call>
uint32_t OnLibrary(const char* name, Call call, std::optional<uint32_t> otherwise = {}) noexcept {
  aiousb::Library* library = nullptr;
  try {
    library = &aiousb::TheLibrary();
  } catch (...) {
    const uint32_t failed = otherwise ? *otherwise : aiousb::FailureStatus();
    char gets[16];
    std::snprintf(gets, sizeof gets, otherwise ? "0x%X" : "%u", failed);
    aiousb::ReportCaught(name, gets);
    return failed;
  }
  return call(*library);
}

}  // namespace

AIOUSB_EXPORT uint32_t AIOUSB_CloseDevice(uint32_t DeviceIndex) {
  return OnLibrary("AIOUSB_CloseDevice",
                   [&](auto& lib) { return aiousb::api::CloseDevice(lib, DeviceIndex); });
}

// Without a library no slot holds a device: the mask is empty.
AIOUSB_EXPORT uint32_t GetDevices(void) {
  return OnLibrary(
      "GetDevices", [](auto& lib) { return aiousb::api::GetDevices(lib); }, 0u);
}

AIOUSB_EXPORT uint32_t ResolveDeviceIndex(uint32_t DeviceIndex) {
  return OnLibrary(
      "ResolveDeviceIndex",
      [&](auto& lib) { return aiousb::api::ResolveDeviceIndex(lib, DeviceIndex); }, AIOUSB_DI_NONE);
}

AIOUSB_EXPORT uint32_t GetDeviceHandle(uint32_t DeviceIndex, void** Handle) {
  return OnLibrary("GetDeviceHandle", [&](auto& lib) {
    return aiousb::api::GetDeviceHandle(lib, DeviceIndex, Handle);
  });
}

AIOUSB_EXPORT uint32_t AWU_GenericBulkIn(uint32_t DeviceIndex, uint32_t PipeID, void* pData,
                                         uint32_t DataSize, uint32_t* BytesRead) {
  return OnLibrary("AWU_GenericBulkIn", [&](auto& lib) {
    return aiousb::api::GenericBulkIn(lib, DeviceIndex, PipeID, pData, DataSize, BytesRead);
  });
}
