// The device library's calls used by the resolve and the bulk read, bound
// when the program loads.
#pragma once

#include <cstdint>

extern "C" {
std::uint32_t AWU_GenericBulkIn(std::uint32_t DeviceIndex, std::uint32_t PipeID, void* pData,
                                std::uint32_t DataSize, std::uint32_t* BytesRead);
std::uint32_t ResolveDeviceIndex(std::uint32_t DeviceIndex);
std::uint32_t AIOUSB_CloseDevice(std::uint32_t DeviceIndex);
std::uint32_t GetDevices();
}
