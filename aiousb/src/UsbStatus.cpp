#include "UsbStatus.h"

#include "Status.h"

#include <libusb.h>

namespace aiousb {
namespace {

struct Mapping {
  UsbSource source;
  int code;
  std::uint32_t status;
};

constexpr Mapping kMappings[] = {
    {UsbSource::Error, LIBUSB_SUCCESS, ERROR_SUCCESS},
    // Bus or host-controller failure underneath the request.
    {UsbSource::Error, LIBUSB_ERROR_IO, ERROR_IO_DEVICE},
    {UsbSource::Error, LIBUSB_ERROR_INVALID_PARAM, ERROR_INVALID_PARAMETER},
    // The device node is not ours to open; a udev rule grants it (docs/usb.md).
    {UsbSource::Error, LIBUSB_ERROR_ACCESS, ERROR_ACCESS_DENIED},
    // Unplugged, or gone while the request was under way.
    {UsbSource::Error, LIBUSB_ERROR_NO_DEVICE, ERROR_DEVICE_NOT_CONNECTED},
    // An interface, endpoint or transfer that the device does not have (any more).
    {UsbSource::Error, LIBUSB_ERROR_NOT_FOUND, ERROR_NOT_FOUND},
    // Another program or driver holds the interface.
    {UsbSource::Error, LIBUSB_ERROR_BUSY, ERROR_BUSY},
    // The system's code for an I/O request that ran out of time.
    {UsbSource::Error, LIBUSB_ERROR_TIMEOUT, ERROR_SEM_TIMEOUT},
    // The device sent more than the read's buffer holds; the excess is lost.
    {UsbSource::Error, LIBUSB_ERROR_OVERFLOW, ERROR_INSUFFICIENT_BUFFER},
    // A stalled endpoint: the system's USB stack reports it as a general failure.
    {UsbSource::Error, LIBUSB_ERROR_PIPE, ERROR_GEN_FAILURE},
    // A wait broken off by a signal: the request did not complete.
    {UsbSource::Error, LIBUSB_ERROR_INTERRUPTED, ERROR_OPERATION_ABORTED},
    {UsbSource::Error, LIBUSB_ERROR_NO_MEM, ERROR_NOT_ENOUGH_MEMORY},
    // The platform or its kernel lacks the operation.
    {UsbSource::Error, LIBUSB_ERROR_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
    // libusb's own catch-all.
    {UsbSource::Error, LIBUSB_ERROR_OTHER, ERROR_GEN_FAILURE},

    {UsbSource::Transfer, LIBUSB_TRANSFER_COMPLETED, ERROR_SUCCESS},
    // Protocol, CRC or bit-stuffing errors on the bus, as LIBUSB_ERROR_IO.
    {UsbSource::Transfer, LIBUSB_TRANSFER_ERROR, ERROR_IO_DEVICE},
    // Reads use no timeout; mapped like LIBUSB_ERROR_TIMEOUT all the same.
    {UsbSource::Transfer, LIBUSB_TRANSFER_TIMED_OUT, ERROR_SEM_TIMEOUT},
    // A cancel that was not an abort of the pipe: the device was closed.
    {UsbSource::Transfer, LIBUSB_TRANSFER_CANCELLED, ERROR_OPERATION_ABORTED},
    {UsbSource::Transfer, LIBUSB_TRANSFER_STALL, ERROR_GEN_FAILURE},
    {UsbSource::Transfer, LIBUSB_TRANSFER_NO_DEVICE, ERROR_DEVICE_NOT_CONNECTED},
    {UsbSource::Transfer, LIBUSB_TRANSFER_OVERFLOW, ERROR_INSUFFICIENT_BUFFER},
};

}  // namespace

std::uint32_t UsbStatus(UsbSource source, int code) {
  for (const Mapping& m : kMappings) {
    if (m.source == source && m.code == code) return m.status;
  }
  return ERROR_GEN_FAILURE;
}

}  // namespace aiousb
