// The device library's calls that the resolve, the bulk read and the pipe
// abort make, as the library's header declares them; the program binds them
// when it loads.
#pragma once

#include <aiousb/aiousb.h>
#include <win32/win32.h>

#include <type_traits>

// The shapes the program calls them in. C functions link by name alone, so a
// header that changed one would still link: the build stops here instead.
static_assert(std::is_same_v<decltype(AIOUSB_CloseDevice), DWORD(DWORD DeviceIndex)>);
static_assert(std::is_same_v<decltype(GetDevices), DWORD()>);
static_assert(std::is_same_v<decltype(ResolveDeviceIndex), DWORD(DWORD DeviceIndex)>);
static_assert(
    std::is_same_v<decltype(AWU_GenericBulkIn), DWORD(DWORD DeviceIndex, DWORD PipeID, void* pData,
                                                      DWORD DataSize, DWORD* BytesRead)>);
static_assert(std::is_same_v<decltype(GetDeviceHandle), DWORD(DWORD DeviceIndex, HANDLE* Handle)>);
