#pragma once

#include "LogText.h"

// Closes the library's 32 slots, rescans, resolves the one device into
// DeviceIndex and appends exactly one line saying what was found.
void ResolveDevice(const AppendLine& append);
