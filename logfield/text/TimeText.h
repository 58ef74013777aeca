// A line's time as the log's files write it: ISO 8601 in local time with
// its offset, 2026-12-16T09:41:07.123+01:00. The journal writes
// microseconds, a saved log the store's milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace logfield {

// The longest text TimeText writes.
inline constexpr std::size_t kTimeTextMax = 64;

// Microseconds since the epoch with `digits` (0 to 6) decimals of the
// second, truncated, written to out; returns the end of what was written.
// Each thread keeps its last second's date and offset, so that the lines
// within one second cost no call into the time zone.
char* TimeText(std::int64_t micros, int digits, char* out);

}  // namespace logfield
