// libusb's results as the tool shows them: the numbers are the system's own
// error codes, written out so that a wrong value in win32.h shows too.
#include <UsbStatus.h>

#include <libusb.h>

#include <gtest/gtest.h>

namespace aiousb {
namespace {

struct StatusCase {
  UsbSource source;
  int code;
  std::uint32_t status;
};

constexpr auto E = UsbSource::Error;
constexpr auto T = UsbSource::Transfer;

TEST(UsbStatus, EveryLibusbResult) {
  const StatusCase cases[] = {
      {E, LIBUSB_SUCCESS, 0},
      {E, LIBUSB_ERROR_IO, 1117},
      {E, LIBUSB_ERROR_INVALID_PARAM, 87},
      {E, LIBUSB_ERROR_ACCESS, 5},
      {E, LIBUSB_ERROR_NO_DEVICE, 1167},
      {E, LIBUSB_ERROR_NOT_FOUND, 1168},
      {E, LIBUSB_ERROR_BUSY, 170},
      {E, LIBUSB_ERROR_TIMEOUT, 121},
      {E, LIBUSB_ERROR_OVERFLOW, 122},
      {E, LIBUSB_ERROR_PIPE, 31},
      {E, LIBUSB_ERROR_INTERRUPTED, 995},
      {E, LIBUSB_ERROR_NO_MEM, 8},
      {E, LIBUSB_ERROR_NOT_SUPPORTED, 50},
      {E, LIBUSB_ERROR_OTHER, 31},
      {E, -1000, 31},  // a code a later libusb may add
      {T, LIBUSB_TRANSFER_COMPLETED, 0},
      {T, LIBUSB_TRANSFER_ERROR, 1117},
      {T, LIBUSB_TRANSFER_TIMED_OUT, 121},
      {T, LIBUSB_TRANSFER_CANCELLED, 995},
      {T, LIBUSB_TRANSFER_STALL, 31},
      {T, LIBUSB_TRANSFER_NO_DEVICE, 1167},
      {T, LIBUSB_TRANSFER_OVERFLOW, 122},
      {T, 1000, 31},
  };
  for (const StatusCase& c : cases) {
    EXPECT_EQ(UsbStatus(c.source, c.code), c.status)
        << (c.source == E ? "libusb_error " : "libusb_transfer_status ") << c.code;
  }
}

// The same condition reads the same whether a call or a transfer reports it.
TEST(UsbStatus, BothCodeSetsAgree) {
  const std::pair<int, int> same[] = {
      {LIBUSB_ERROR_IO, LIBUSB_TRANSFER_ERROR},
      {LIBUSB_ERROR_TIMEOUT, LIBUSB_TRANSFER_TIMED_OUT},
      {LIBUSB_ERROR_PIPE, LIBUSB_TRANSFER_STALL},
      {LIBUSB_ERROR_NO_DEVICE, LIBUSB_TRANSFER_NO_DEVICE},
      {LIBUSB_ERROR_OVERFLOW, LIBUSB_TRANSFER_OVERFLOW},
  };
  for (const auto& [error, transfer] : same) {
    EXPECT_EQ(UsbStatus(E, error), UsbStatus(T, transfer)) << libusb_error_name(error);
  }
}

}  // namespace
}  // namespace aiousb
