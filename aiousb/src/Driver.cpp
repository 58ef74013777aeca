#include "Driver.h"

#include "Status.h"

#include <aiousb/aiousb.h>

#include <new>

namespace aiousb {

ControlResult DeviceControl(Device& device, std::uint32_t code, const void* in,
                            std::uint32_t inSize) {
  if (code != AIOUSB_IOCTL_ADAPT_ABORT_PIPE) return {false, ERROR_INVALID_FUNCTION};
  if (in == nullptr || inSize != 1) return {false, ERROR_INVALID_PARAMETER};
  return device.AbortPipe(*static_cast<const std::uint8_t*>(in));
}

namespace {

BOOL Control(void* context, DWORD code, const void* in, DWORD inSize, void*, DWORD, DWORD* returned,
             DWORD* error) {
  auto& device = *static_cast<std::shared_ptr<Device>*>(context);
  const ControlResult result = DeviceControl(*device, code, in, inSize);
  *returned = 0;
  *error = result.error;
  return result.ok ? WIN32_TRUE : WIN32_FALSE;
}

void Release(void* context) {
  delete static_cast<std::shared_ptr<Device>*>(context);
}

constexpr DriverObjectOps kOps{&Control, &Release};

}  // namespace

void* CreateDriverHandle(std::shared_ptr<Device> device) {
  auto* context = new (std::nothrow) std::shared_ptr<Device>(std::move(device));
  if (!context) return nullptr;
  HANDLE handle = DriverCreateHandle(&kOps, context);
  if (!handle) delete context;
  return handle;
}

}  // namespace aiousb
