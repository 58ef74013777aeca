#pragma once

#include "LogText.h"

#include <win32/win32.h>

#include <cstdint>

inline constexpr DWORD IOCTL_ADAPT_ABORT_PIPE = 0x00220044;

// The status of a system call's boolean result: 0 on success, else the last
// error, or ERROR_GEN_FAILURE where the call left none.
DWORD LastErrorIfFailed(BOOL succeeded);

using GetDeviceHandleFn = DWORD (*)(DWORD DeviceIndex, HANDLE* Handle);

// Asks the driver to abort the bulk IN pipe of the device DeviceIndex names.
// Writes a line only when something fails.
void AbortPipe(GetDeviceHandleFn getDeviceHandle, const AppendLine& append);
