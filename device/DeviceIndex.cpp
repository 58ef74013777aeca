/*
 * Holds the shared device index, zero until the first resolve stores one.
 */
#include "DeviceIndex.h"

std::atomic<std::uint32_t> DeviceIndex{0};
