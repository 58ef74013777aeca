// The one place where libusb's results become the library's statuses.
#pragma once

#include <cstdint>

namespace aiousb {

// Which of libusb's two code sets a value comes from: the negative
// libusb_error codes of calls, or the libusb_transfer_status of a transfer.
enum class UsbSource { Error, Transfer };

// The system error code for a libusb result; 0 only for success, and
// ERROR_GEN_FAILURE for a code libusb may add later.
std::uint32_t UsbStatus(UsbSource source, int code);

}  // namespace aiousb
