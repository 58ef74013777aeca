#include "Driver.h"

#include "Caught.h"
#include "PendingReads.h"
#include "Status.h"
#include "Trace.h"

#include <aiousb/aiousb.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

namespace aiousb {

namespace {

// The abort as the trace shows it: first the reads it finds pending on the
// pipe, each marked so that it says, when it comes back, how long after the
// abort that was; then, once the request is done, its result. The first
// line comes before any read can end by it.
ControlResult TracedAbort(Device& device, std::uint8_t endpoint) {
  PendingReads& pending = ThePendingReads();
  const std::string key = device.Key();
  const std::uint64_t start = trace::NowNs();
  const std::vector<PendingReads::Read> found = pending.Find(&device, endpoint, start);
  std::string reads;
  for (const PendingReads::Read& read : found) {
    char one[64];
    std::snprintf(one, sizeof one, "%s[%llu] waiting %.3f ms", reads.empty() ? ": " : ", ",
                  static_cast<unsigned long long>(read.threadId), trace::Ms(read.startNs, start));
    reads += one;
  }
  trace::Line(trace::kCall, "IOCTL_ADAPT_ABORT_PIPE(0x%02X) on %s finds %zu %s pending%s", endpoint,
              key.c_str(), found.size(), found.size() == 1 ? "read" : "reads", reads.c_str());

  const ControlResult result = device.AbortPipe(endpoint);
  const std::uint64_t end = trace::NowNs();
  if (!result.ok) pending.Unmark(&device, endpoint, start);
  char outcome[32] = "ok";
  if (!result.ok) std::snprintf(outcome, sizeof outcome, "failed, error %u", result.error);
  trace::Line(trace::kCall, "IOCTL_ADAPT_ABORT_PIPE(0x%02X) on %s = %s (%.3f ms)", endpoint,
              key.c_str(), outcome, trace::Ms(start, end));
  return result;
}

}  // namespace

ControlResult DeviceControl(Device& device, std::uint32_t code, const void* in,
                            std::uint32_t inSize) {
  ControlResult refused;
  if (code != AIOUSB_IOCTL_ADAPT_ABORT_PIPE) {
    refused = {false, ERROR_INVALID_FUNCTION};
  } else if (in == nullptr || inSize != 1) {
    refused = {false, ERROR_INVALID_PARAMETER};
  } else {
    const std::uint8_t endpoint = *static_cast<const std::uint8_t*>(in);
    return trace::On(trace::kCall) ? TracedAbort(device, endpoint) : device.AbortPipe(endpoint);
  }
  if (trace::On(trace::kCall)) {
    trace::Line(trace::kCall, "control request 0x%08X with %u input bytes on %s refused: error %u",
                code, inSize, device.Key().c_str(), refused.error);
  }
  return refused;
}

namespace {

// The system's side calls this: nothing may be thrown back into it.
BOOL Control(void* context, DWORD code, const void* in, DWORD inSize, void*, DWORD, DWORD* returned,
             DWORD* error) {
  auto& device = *static_cast<std::shared_ptr<Device>*>(context);
  ControlResult result;
  try {
    result = DeviceControl(*device, code, in, inSize);
  } catch (...) {
    result = {false, FailureStatus()};
    char gets[40];
    std::snprintf(gets, sizeof gets, "error %u", result.error);
    ReportCaught("DeviceIoControl", gets);
  }
  *returned = 0;
  *error = result.error;
  return result.ok ? WIN32_TRUE : WIN32_FALSE;
}

void Release(void* context) {
  delete static_cast<std::shared_ptr<Device>*>(context);
}

constexpr DriverObjectOps kOps{&Control, &Release};

}  // namespace

void* CreateDriverHandle(std::shared_ptr<Device> device) {
  auto* context = new (std::nothrow) std::shared_ptr<Device>(std::move(device));
  if (!context) return nullptr;
  HANDLE handle = DriverCreateHandle(&kOps, context);
  if (!handle) delete context;
  return handle;
}

}  // namespace aiousb
