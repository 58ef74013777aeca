/*
 * Keeps one process-wide table that maps handle values to a driver's routines and its context
 * pointer, and keeps the last error per thread. A control call looks its handle up under the
 * table's mutex, counts itself in, runs the driver's routine unlocked and counts itself out.
 * Closing marks the entry first; whichever comes last, the close or the final running call, erases
 * the entry and runs the driver's release routine, so release happens once and outside the lock.
 */
#include "win32.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

struct HandleEntry {
  const DriverObjectOps* ops;
  void* context;
  unsigned calls = 0;  // control calls in progress
  // A closed entry may stay in the table while calls run, but lookups then treat it as an invalid
  // handle.
  bool closed = false;
};

// The system's handle table. Lives for the whole process and is never
// destroyed, so that threads still inside a control call at exit are safe.
struct HandleTable {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, HandleEntry> entries;
  std::uintptr_t next = 4;  // handle values are multiples of 4 and never 0
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;
  return *table;
}

// The release routine is optional. Callers have dropped the table's mutex by now, so the routine
// may itself open or close handles without deadlock.
void Release(const DriverObjectOps* ops, void* context) {
  if (ops->release) ops->release(context);
}

}  // namespace

extern "C" {

DWORD GetLastError(void) {
  return lastError;
}

void SetLastError(DWORD error) {
  lastError = error;
}

int32_t MulDiv(int32_t a, int32_t b, int32_t c) {
  if (c == 0) return -1;
  // Two 32-bit factors cannot overflow a 64-bit product.
  const std::int64_t product = static_cast<std::int64_t>(a) * b;
  std::int64_t quotient = product / c;
  const std::int64_t remainder = product % c;
  // Round half away from zero: compare twice the remainder with the divisor.
  if (std::llabs(remainder) * 2 >= std::llabs(static_cast<std::int64_t>(c))) {
    // The sign comes from the operands because the quotient may already be 0: for -1 * 1 / 2 it is
    // 0 with remainder -1, and the result becomes -1. Likewise 5 * 1 / 2 goes from 2 to 3.
    quotient += ((product < 0) != (c < 0)) ? -1 : 1;
  }
  if (quotient > INT32_MAX || quotient < INT32_MIN) return -1;
  return static_cast<int32_t>(quotient);
}

HANDLE DriverCreateHandle(const DriverObjectOps* ops, void* context) {
  HandleTable& table = Table();
  std::lock_guard lock(table.mutex);
  const std::uintptr_t value = table.next;
  try {
    // Only the pointer to ops is stored, so the structure must outlive the handle. If this throws,
    // next has not moved and the value stays free.
    table.entries.emplace(value, HandleEntry{ops, context});
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  table.next += 4;
  return reinterpret_cast<HANDLE>(value);
}

BOOL CloseHandle(HANDLE handle) {
  HandleTable& table = Table();
  const DriverObjectOps* ops = nullptr;
  void* context = nullptr;
  {
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == table.entries.end() || it->second.closed) {
      lastError = ERROR_INVALID_HANDLE;
      return WIN32_FALSE;
    }
    it->second.closed = true;
    if (it->second.calls > 0) return WIN32_TRUE;  // the last call releases it
    // Copied out first, since the erase destroys the entry and the release runs after the lock is
    // gone.
    ops = it->second.ops;
    context = it->second.context;
    table.entries.erase(it);
  }
  Release(ops, context);
  return WIN32_TRUE;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD* bytesReturned, void* overlapped) {
  if (overlapped != nullptr) {
    lastError = ERROR_NOT_SUPPORTED;
    return WIN32_FALSE;
  }
  if ((in == nullptr && inSize != 0) || (out == nullptr && outSize != 0)) {
    lastError = ERROR_INVALID_PARAMETER;
    return WIN32_FALSE;
  }
  HandleTable& table = Table();
  const std::uintptr_t key = reinterpret_cast<std::uintptr_t>(device);
  const DriverObjectOps* ops = nullptr;
  void* context = nullptr;
  {
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(key);
    if (it == table.entries.end() || it->second.closed) {
      lastError = ERROR_INVALID_HANDLE;
      return WIN32_FALSE;
    }
    // The count keeps the entry, and so the context, alive if another thread closes the handle
    // during the call.
    ++it->second.calls;
    ops = it->second.ops;
    context = it->second.context;
  }

  DWORD returned = 0;
  DWORD error = ERROR_SUCCESS;
  // Runs without the mutex, so a slow request does not hold up other handles or a close of this
  // one.
  const BOOL ok = ops->control(context, code, in, inSize, out, outSize, &returned, &error);
  if (bytesReturned) *bytesReturned = ok ? returned : 0;

  bool release = false;
  {
    std::lock_guard lock(table.mutex);
    // Looked up afresh because handles added meanwhile may have rehashed the map and invalidated
    // the old iterator; the count guarantees the entry is still there.
    auto it = table.entries.find(key);
    if (--it->second.calls == 0 && it->second.closed) {
      table.entries.erase(it);
      release = true;
    }
  }
  if (release) Release(ops, context);
  // Set after the release so that nothing done there replaces the driver's error. Success leaves
  // the last error as it was.
  if (!ok) lastError = error;
  return ok ? WIN32_TRUE : WIN32_FALSE;
}

}  // extern "C"
