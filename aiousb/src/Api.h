// The C interface's calls over a given library, as the exported functions
// make them: each one traced, and no exception let out. An exception becomes
// the status the caller gets, and the diagnostics say what was caught.
#pragma once

#include <cstdint>

namespace aiousb {

class Library;

namespace api {

std::uint32_t CloseDevice(Library& library, std::uint32_t index) noexcept;
// A rescan that fails answers the slots as they stand, never a status: the
// result is a mask.
std::uint32_t GetDevices(Library& library) noexcept;
std::uint32_t ResolveDeviceIndex(Library& library, std::uint32_t mode) noexcept;
std::uint32_t GetDeviceHandle(Library& library, std::uint32_t index, void** handle) noexcept;
std::uint32_t GenericBulkIn(Library& library, std::uint32_t index, std::uint32_t pipe, void* data,
                            std::uint32_t size, std::uint32_t* bytesRead) noexcept;

}  // namespace api
}  // namespace aiousb
