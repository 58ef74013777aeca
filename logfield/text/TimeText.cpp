/*
 * Formats a time by splitting it into whole seconds and a fraction. Local renders the date and
 * offset of the second and keeps them per thread; TimeText copies them out with the decimals
 * between. No terminating null is written, so the returned end is the only mark of the length.
 */
#include <logfield/FileText.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>

namespace logfield {
namespace {

constexpr std::int64_t kMicro = 1000000;

// The local date, time of day and offset of one second.
struct SecondText {
  // No microsecond count divides down to this, so the first call never matches it.
  std::int64_t second = INT64_MIN;
  char date[40] = {};  // 2026-12-16T09:41:07
  int dateLength = 0;
  char offset[16] = {};  // +01:00
  int offsetLength = 0;
};

const SecondText& Local(std::int64_t second) {
  thread_local SecondText text;
  if (text.second == second) return text;
  const std::time_t t = static_cast<std::time_t>(second);
  std::tm local{};
  localtime_r(&t, &local);
  text.dateLength = std::snprintf(text.date, sizeof text.date, "%04d-%02d-%02dT%02d:%02d:%02d",
                                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                  local.tm_hour, local.tm_min, local.tm_sec);
  const long offset = local.tm_gmtoff;
  const int minutes = static_cast<int>((offset < 0 ? -offset : offset) / 60);
  text.offsetLength = std::snprintf(text.offset, sizeof text.offset, "%c%02d:%02d",
                                    offset < 0 ? '-' : '+', minutes / 60 % 100, minutes % 60);
  // snprintf returns the length it wanted, or a negative on error; the copies in TimeText need one
  // within the array.
  text.dateLength = std::clamp(text.dateLength, 0, static_cast<int>(sizeof text.date) - 1);
  text.offsetLength = std::clamp(text.offsetLength, 0, static_cast<int>(sizeof text.offset) - 1);
  text.second = second;
  return text;
}

}  // namespace

char* TimeText(std::int64_t micros, int digits, char* out) {
  std::int64_t second = micros / kMicro, fraction = micros % kMicro;
  // Division rounds toward zero, so times before the epoch borrow a second: -1 becomes second -1,
  // fraction 999999.
  if (fraction < 0) fraction += kMicro, --second;
  const SecondText& local = Local(second);
  char* p = std::copy_n(local.date, local.dateLength, out);
  digits = std::clamp(digits, 0, 6);
  if (digits > 0) {
    *p++ = '.';
    // With 3 digits, 123987 is cut to 123, then written from its last digit back.
    for (int i = digits; i < 6; ++i) fraction /= 10;
    for (int i = digits - 1; i >= 0; --i, fraction /= 10)
      p[i] = static_cast<char>('0' + fraction % 10);
    p += digits;
  }
  return std::copy_n(local.offset, local.offsetLength, p);
}

}  // namespace logfield
