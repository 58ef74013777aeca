// The driver's side of a device handle: the control requests it takes.
#pragma once

#include "Backend.h"

#include <cstdint>
#include <memory>

namespace aiousb {

// Answers the driver's control request on a device. Only the abort-pipe
// request is known; it takes exactly one input byte, the endpoint address.
ControlResult DeviceControl(Device& device, std::uint32_t code, const void* in,
                            std::uint32_t inSize);

// A system handle whose control requests go to the device; null when out of
// memory. The handle keeps the device alive until it is closed.
void* CreateDriverHandle(std::shared_ptr<Device> device);

}  // namespace aiousb
