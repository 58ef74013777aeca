// Real hardware through libusb: every device with a bulk IN endpoint 0x86.
#pragma once

#include "Backend.h"
#include "Settings.h"

#include <memory>

namespace aiousb {

// A backend with its own libusb context and event thread. When libusb cannot
// start (no USB on this system), says why on stderr and finds no devices.
std::unique_ptr<Backend> MakeUsbBackend(const UsbSettings& settings);

}  // namespace aiousb
