// The log's text as its files hold it: UTF-8, and a line's time in ISO 8601
// with the local offset, 2026-12-16T09:41:07.123+01:00. What the field
// offers those that write its lines to files: the journal, the save.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace logfield {

// UTF-8 of code page 1252 bytes as the field keeps them, written to out,
// which has room for 3 bytes a byte; returns the end of what was written.
char* Cp1252ToUtf8(std::string_view bytes, char* out);
// UTF-8 of UTF-16, 3 bytes a unit at most; a lone surrogate becomes U+FFFD.
char* Utf16ToUtf8(std::u16string_view units, char* out);

// The longest text TimeText writes.
inline constexpr std::size_t kTimeTextMax = 64;

// Microseconds since the epoch with `digits` (0 to 6) decimals of the
// second, truncated, written to out; returns the end of what was written.
// Each thread keeps its last second's date and offset, so that the lines
// within one second cost no call into the time zone.
char* TimeText(std::int64_t micros, int digits, char* out);

}  // namespace logfield
