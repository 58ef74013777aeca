/*
 * Rethrows the exception being handled to learn its type, then turns it into a status or a
 * diagnostic line. Both functions need an exception in flight: a bare throw without one ends the
 * process.
 */
#include "Caught.h"

#include "Status.h"
#include "Trace.h"

#include <aiousb/aiousb.h>
#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <new>
#include <typeinfo>

namespace aiousb {

std::uint32_t FailureStatus() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_GEN_FAILURE;
  }
}

void ReportCaught(const char* call, const char* gets) noexcept {
  try {
    const std::type_info* type = abi::__cxa_current_exception_type();
    int failed = 0;
    // Returns a malloc'd string, hence the free below, or null on failure, when the raw type name
    // is used instead.
    char* readable = type ? abi::__cxa_demangle(type->name(), nullptr, nullptr, &failed) : nullptr;
    const char* name = readable ? readable : type ? type->name() : "an unknown type";
    try {
      throw;
    } catch (const std::exception& e) {
      trace::Line(trace::kNotice, "%s: caught %s (%s); the caller gets %s", call, name, e.what(),
                  gets);
    } catch (...) {
      trace::Line(trace::kNotice, "%s: caught an exception of type %s; the caller gets %s", call,
                  name, gets);
    }
    std::free(readable);
  } catch (...) {  // nothing more can be said
  }
}

}  // namespace aiousb
