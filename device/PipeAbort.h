#pragma once

#include "LogText.h"

#include <aiousb/aiousb.h>
#include <win32/win32.h>

inline constexpr DWORD IOCTL_ADAPT_ABORT_PIPE = AIOUSB_IOCTL_ADAPT_ABORT_PIPE;

// The status of a system call's boolean result: 0 on success, else the last
// error, or ERROR_GEN_FAILURE where the call left none.
DWORD LastErrorIfFailed(BOOL succeeded);

// Asks the driver to abort the bulk IN pipe of the device DeviceIndex names,
// on the handle the library's GetDeviceHandle gives (the shape the program
// calls it in is checked with the library's other calls, in AIOUSB.h).
// Writes a line only when something fails.
void AbortPipe(const AppendLine& append);
