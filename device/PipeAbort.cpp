/*
 * Aborts the bulk IN pipe in two steps, fetching the device's handle and then sending it the
 * request; the first step that fails logs its line.
 */
#include "PipeAbort.h"

#include "AIOUSB.h"
#include "DeviceIndex.h"

DWORD LastErrorIfFailed(BOOL succeeded) {
  if (succeeded) return ERROR_SUCCESS;
  const DWORD error = GetLastError();
  // A failed call that left 0 must not pass for success, since AbortPipe tests only this status.
  return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
}

void AbortPipe(const AppendLine& append) {
  HANDLE handle = nullptr;
  const DWORD status = GetDeviceHandle(DeviceIndex.load(std::memory_order_relaxed), &handle);
  if (status != ERROR_SUCCESS) {
    append(ErrorLine(status, "GetDeviceHandle"));
    return;
  }
  std::uint8_t pipe = BulkInPipe;  // the request's input is this one byte
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(handle, IOCTL_ADAPT_ABORT_PIPE, &pipe, sizeof pipe, nullptr, 0,
                                  &returned, nullptr);
  if (const DWORD result = LastErrorIfFailed(ok); result != ERROR_SUCCESS) {
    append(ErrorLine(result, "IOCTL_ADAPT_ABORT_PIPE"));
  }
}
