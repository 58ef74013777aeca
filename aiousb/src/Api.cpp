/*
 * Puts timing, tracing and exception handling around the library's calls. Each function asks Start
 * for a time, runs the library call, and writes a trace line if it got one, so the choice to trace
 * is made once per call. Calls that answer a status run through StatusOf, which turns an exception
 * into a status. GetDevices and ResolveDeviceIndex answer a mask and an index, where a status
 * would be misread, so they catch for themselves and fall back to a value of their own kind.
 */
#include "Api.h"

#include "Caught.h"
#include "Library.h"
#include "Status.h"
#include "Trace.h"

#include <aiousb/aiousb.h>

#include <cstdio>
#include <new>
#include <optional>

namespace aiousb::api {
namespace {

using trace::Index;
using trace::kCall;

// A number as text in a fixed buffer, so reporting an out-of-memory exception allocates nothing
// here. The largest value, 4294967295, takes 10 digits and the terminator, 11 of the 16 bytes.
struct Decimal {
  explicit Decimal(std::uint32_t value) { std::snprintf(text, sizeof text, "%u", value); }
  char text[16];
};

// The start of a traced call; none when calls are not traced.
std::optional<std::uint64_t> Start() {
  if (!trace::On(kCall)) return std::nullopt;
  return trace::NowNs();
}

// Runs a call that answers a status. An exception becomes the status the
// caller gets instead, and the diagnostics say what it was.
template <class Call>
std::uint32_t StatusOf(const char* name, Call call) noexcept {
  try {
    return call();
  } catch (...) {
    // FailureStatus and ReportCaught both rethrow the exception being handled, so they must be
    // called inside this catch block.
    const std::uint32_t status = FailureStatus();
    ReportCaught(name, Decimal(status).text);
    return status;
  }
}

}  // namespace

std::uint32_t CloseDevice(Library& library, std::uint32_t index) noexcept {
  const std::optional<std::uint64_t> start = Start();
  const std::uint32_t status =
      StatusOf("AIOUSB_CloseDevice", [&] { return library.CloseDevice(index); });
  if (start) {
    trace::Line(kCall, "AIOUSB_CloseDevice(%s) = %u (%.3f ms)", Index(index).c_str(), status,
                trace::Ms(*start, trace::NowNs()));
  }
  return status;
}

std::uint32_t GetDevices(Library& library) noexcept {
  const std::optional<std::uint64_t> start = Start();
  std::uint32_t mask;
  try {
    mask = library.GetDevices();
  } catch (...) {
    // Reads the mask from the table, which a failed rescan has not changed. OccupiedSlots is
    // noexcept, so no second exception can start inside this handler.
    mask = library.OccupiedSlots();
    char gets[48];
    std::snprintf(gets, sizeof gets, "0x%X, the slots as they were", mask);
    ReportCaught("GetDevices", gets);
  }
  if (start) {
    trace::Line(kCall, "GetDevices() = 0x%X (%.3f ms)", mask, trace::Ms(*start, trace::NowNs()));
  }
  return mask;
}

std::uint32_t ResolveDeviceIndex(Library& library, std::uint32_t mode) noexcept {
  const std::optional<std::uint64_t> start = Start();
  std::uint32_t index;
  try {
    index = library.ResolveDeviceIndex(mode);
  } catch (...) {
    // The caller cannot tell this answer from that of an empty table; the reported line is what
    // sets them apart.
    index = AIOUSB_DI_NONE;
    ReportCaught("ResolveDeviceIndex", Index(index).c_str());
  }
  if (start) {
    trace::Line(kCall, "ResolveDeviceIndex(%s) = %s (%.3f ms)", Index(mode).c_str(),
                Index(index).c_str(), trace::Ms(*start, trace::NowNs()));
  }
  return index;
}

std::uint32_t GetDeviceHandle(Library& library, std::uint32_t index, void** handle) noexcept {
  const std::optional<std::uint64_t> start = Start();
  const std::uint32_t status =
      StatusOf("GetDeviceHandle", [&] { return library.GetDeviceHandle(index, handle); });
  if (start) {
    const double ms = trace::Ms(*start, trace::NowNs());
    // *handle may be read only on success: a null handle is one of the arguments the library
    // refuses, and the other branch prints just the pointer.
    if (status == ERROR_SUCCESS) {
      trace::Line(kCall, "GetDeviceHandle(%s, %p) = 0, *Handle = %p (%.3f ms)",
                  Index(index).c_str(), static_cast<void*>(handle), *handle, ms);
    } else {
      trace::Line(kCall, "GetDeviceHandle(%s, %p) = %u (%.3f ms)", Index(index).c_str(),
                  static_cast<void*>(handle), status, ms);
    }
  }
  return status;
}

std::uint32_t GenericBulkIn(Library& library, std::uint32_t index, std::uint32_t pipe, void* data,
                            std::uint32_t size, std::uint32_t* bytesRead) noexcept {
  const std::optional<std::uint64_t> start = Start();
  // A read may wait for long: this line shows it pending.
  if (start) {
    trace::Line(kCall, "AWU_GenericBulkIn(%s, 0x%X, %p, %u, %p) starts", Index(index).c_str(), pipe,
                data, size, static_cast<void*>(bytesRead));
  }
  // Stays empty unless the library traced the read and an abort found it pending.
  ReadNote note;
  const std::uint32_t status = StatusOf("AWU_GenericBulkIn", [&] {
    return library.GenericBulkIn(index, pipe, data, size, bytesRead, &note);
  });
  if (start) {
    // One end time serves both durations, so they agree. A read started at 100 ms, found by an
    // abort at 350 ms and back at 352 ms shows 252.000 ms, and 2.000 ms after the abort.
    const std::uint64_t end = trace::NowNs();
    char back[64] = "";
    if (note.abortNs) {
      std::snprintf(back, sizeof back, "; back %.3f ms after the abort",
                    trace::Ms(*note.abortNs, end));
    }
    if (status == ERROR_SUCCESS) {
      trace::Line(kCall, "AWU_GenericBulkIn(%s, 0x%X, %p, %u, %p) = 0, *BytesRead = %u (%.3f ms%s)",
                  Index(index).c_str(), pipe, data, size, static_cast<void*>(bytesRead), *bytesRead,
                  trace::Ms(*start, end), back);
    } else {
      trace::Line(kCall, "AWU_GenericBulkIn(%s, 0x%X, %p, %u, %p) = %u (%.3f ms%s)",
                  Index(index).c_str(), pipe, data, size, static_cast<void*>(bytesRead), status,
                  trace::Ms(*start, end), back);
    }
  }
  return status;
}

}  // namespace aiousb::api
