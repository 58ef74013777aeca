// What the library's outer layers do with an exception they catch: it
// becomes the status the caller gets, and the diagnostics say what it was.
// The C interface and the driver's control requests both end here.
#pragma once

#include <cstdint>

namespace aiousb {

// For the exception being handled, only inside a catch block: the status it
// becomes (out of memory, or a general failure), and a line that says what
// it is and what the caller gets instead.
std::uint32_t FailureStatus() noexcept;
void ReportCaught(const char* call, const char* gets) noexcept;

}  // namespace aiousb
