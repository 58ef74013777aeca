#include "Settings.h"

#include <aiousb/aiousb.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace aiousb {
namespace {

// Longest part of a value that a message shows; values are quoted whole up
// to this, so that a message stays about one terminal line.
constexpr std::size_t kShown = 48;

bool Continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 character that text starts with, or 0.
std::size_t Utf8Length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  const auto second = static_cast<unsigned char>(text[1]);
  if (second < low || second > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!Continuation(static_cast<unsigned char>(text[i]))) return 0;
  }
  return length;
}

// The value as a message quotes it: control characters, bytes that are no
// part of a UTF-8 character, the quote and the backslash escaped, and cut
// where it is too long (never inside a character or an escape), with its
// length given.
std::string Quoted(std::string_view value) {
  std::string shown;
  for (std::size_t i = 0; i < value.size();) {
    const auto byte = static_cast<unsigned char>(value[i]);
    std::size_t used = 1;
    char escaped[8] = {static_cast<char>(byte), '\0'};
    std::string_view piece;
    if (byte >= 0x80) {
      used = Utf8Length(value.substr(i));
      if (used == 0) {
        used = 1;
        std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
        piece = escaped;
      } else {
        piece = value.substr(i, used);
      }
    } else {
      if (byte == '\\' || byte == '\'') {
        std::snprintf(escaped, sizeof escaped, "\\%c", byte);
      } else if (byte == '\n') {
        std::snprintf(escaped, sizeof escaped, "\\n");
      } else if (byte == '\t') {
        std::snprintf(escaped, sizeof escaped, "\\t");
      } else if (byte == '\r') {
        std::snprintf(escaped, sizeof escaped, "\\r");
      } else if (byte < 0x20 || byte == 0x7F) {
        std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      }
      piece = escaped;
    }
    if (shown.size() + piece.size() > kShown) {
      return "'" + shown + "...' (" + std::to_string(value.size()) + " bytes)";
    }
    shown += piece;
    i += used;
  }
  return "'" + shown + "'";
}

// Thrown with the text that tells the user what the setting accepts.
struct BadSetting : std::runtime_error {
  BadSetting(const char* name, std::string_view value, const char* accepted,
             const std::string& why = {})
      : std::runtime_error(std::string(name) + ": bad value " + Quoted(value) +
                           (why.empty() ? "" : ": " + why) + "; accepted: " + accepted) {}
};

// Decimal, or hexadecimal after 0x; a leading zero is never octal.
std::optional<std::uint64_t> ParseNumber(std::string_view text, int base = 0) {
  if (base == 0) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    base = hex ? 16 : 10;
    if (hex) text.remove_prefix(2);
  }
  if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text.front()))) {
    return std::nullopt;
  }
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(copy.c_str(), &end, base);
  if (errno != 0 || end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

// A number within [min, max] in part of a value; a bad one is reported with
// the whole value, as the user wrote it.
std::uint32_t Number(const char* name, std::string_view whole, std::string_view part,
                     std::uint64_t min, std::uint64_t max, const char* accepted, int base = 0) {
  const auto value = ParseNumber(part, base);
  if (!value || *value < min || *value > max) throw BadSetting(name, whole, accepted);
  return static_cast<std::uint32_t>(*value);
}

constexpr const char* kBackend = "AIOUSB_BACKEND";
constexpr const char* kDevices = "AIOUSB_SIM_DEVICES";
constexpr const char* kStream = "AIOUSB_SIM_STREAM";
constexpr const char* kFault = "AIOUSB_SIM_FAULT";
constexpr const char* kFilter = "AIOUSB_USB_FILTER";
constexpr const char* kDebug = "AIOUSB_DEBUG";

constexpr const char* kBackendAccepted = "sim (the default) or usb";
constexpr const char* kDevicesAccepted = "a number of simulated devices from 0 to 32 (default 1)";
constexpr const char* kStreamAccepted =
    "off, or SIZE[@RATE]: SIZE bytes per read from 0 to 512, RATE reads per second "
    "from 1 to 1000000 (default: as fast as reads come)";
constexpr const char* kFaultAccepted =
    "none, or a comma-separated list of read-error:STATUS, unplug:MS, handle-error:STATUS, "
    "abort-error[:CODE], abort-ignored[:1/N], abort-delay:MS, seed:S (STATUS, CODE and S from 0 "
    "to 4294967295, decimal or 0x hex; N from 1 to 1000000000; MS of abort-delay up to 60000)";
constexpr const char* kFilterAccepted = "VID:PID, two hexadecimal numbers from 0 to ffff";
constexpr const char* kDebugAccepted =
    "a level from 0 to 4: 0 only failures nothing else reports (the default), 1 errors, "
    "2 warnings, 3 every call, 4 the backends' own steps";

void ReadStream(std::string_view text, SimSettings& sim) {
  if (text.empty() || text == "off") return;
  const auto at = text.find('@');
  sim.streamSize =
      Number(kStream, text, text.substr(0, at), 0, AIOUSB_BULK_BLOCK_SIZE, kStreamAccepted, 10);
  if (at != std::string_view::npos) {
    sim.streamRate = Number(kStream, text, text.substr(at + 1), 1, 1000000, kStreamAccepted, 10);
  }
}

void ReadFault(std::string_view item, SimFaults& faults, std::string_view whole, bool& seeded) {
  const auto colon = item.find(':');
  const std::string_view kind = item.substr(0, colon);
  const bool hasArg = colon != std::string_view::npos;
  const std::string_view arg = hasArg ? item.substr(colon + 1) : std::string_view{};
  auto status = [&] {
    if (!hasArg) throw BadSetting(kFault, whole, kFaultAccepted);
    return Number(kFault, whole, arg, 0, 0xFFFFFFFFull, kFaultAccepted);
  };
  // Two values for one fault would leave the user guessing which one holds.
  auto once = [&](bool named) {
    if (named) throw BadSetting(kFault, whole, kFaultAccepted, std::string(kind) + " named twice");
  };
  if (kind == "read-error") {
    once(faults.readError.has_value());
    faults.readError = status();
  } else if (kind == "unplug") {
    once(faults.unplugAfterMs.has_value());
    faults.unplugAfterMs = status();
  } else if (kind == "handle-error") {
    once(faults.handleError.has_value());
    faults.handleError = status();
  } else if (kind == "abort-error") {
    once(faults.abortError.has_value());
    faults.abortError = hasArg ? status() : 0u;
  } else if (kind == "abort-ignored") {
    once(faults.abortIgnoredOneIn != 0);
    faults.abortIgnoredOneIn = 1;
    if (hasArg) {
      // Only "1/N": a chance of one in N for each abort.
      if (!arg.starts_with("1/")) throw BadSetting(kFault, whole, kFaultAccepted);
      faults.abortIgnoredOneIn =
          Number(kFault, whole, arg.substr(2), 1, 1000000000, kFaultAccepted, 10);
    }
  } else if (kind == "abort-delay") {
    once(faults.abortDelayMs.has_value());
    if (!hasArg) throw BadSetting(kFault, whole, kFaultAccepted);
    faults.abortDelayMs = Number(kFault, whole, arg, 0, 60000, kFaultAccepted, 10);
  } else if (kind == "seed") {
    once(seeded);
    seeded = true;
    faults.seed = status();
  } else {
    throw BadSetting(kFault, whole, kFaultAccepted);
  }
}

void ReadFaults(std::string_view text, SimFaults& faults) {
  if (text.empty() || text == "none") return;
  std::string_view rest = text;
  bool seeded = false;
  while (true) {
    const auto comma = rest.find(',');
    ReadFault(rest.substr(0, comma), faults, text, seeded);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
}

void ReadFilter(const char* value, UsbSettings& usb) {
  if (!value) return;
  const std::string_view text(value);
  // Set but empty is a filter lost on its way (an unset shell variable),
  // not a wish for every device.
  if (text.empty()) throw BadSetting(kFilter, text, kFilterAccepted, "empty");
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) throw BadSetting(kFilter, text, kFilterAccepted);
  usb.vendor = static_cast<std::uint16_t>(
      Number(kFilter, text, text.substr(0, colon), 0, 0xFFFF, kFilterAccepted, 16));
  usb.product = static_cast<std::uint16_t>(
      Number(kFilter, text, text.substr(colon + 1), 0, 0xFFFF, kFilterAccepted, 16));
}

}  // namespace

Settings ReadSettings(const EnvLookup& env, std::ostream& err) {
  auto value = [&](const char* name) -> std::string_view {
    const char* text = env(name);
    return text ? std::string_view(text) : std::string_view{};
  };
  Settings settings;
  try {
    const std::string_view backend = value(kBackend);
    if (backend == "usb") {
      settings.backend = Settings::Kind::Usb;
    } else if (!backend.empty() && backend != "sim") {
      throw BadSetting(kBackend, backend, kBackendAccepted);
    }
    if (const auto devices = value(kDevices); !devices.empty()) {
      settings.sim.devices =
          Number(kDevices, devices, devices, 0, AIOUSB_SLOT_COUNT, kDevicesAccepted, 10);
    }
    ReadStream(value(kStream), settings.sim);
    ReadFaults(value(kFault), settings.sim.faults);
    ReadFilter(env(kFilter), settings.usb);
    if (const auto debug = value(kDebug); !debug.empty()) {
      settings.debug = static_cast<int>(Number(kDebug, debug, debug, 0, 4, kDebugAccepted, 10));
    }
  } catch (const BadSetting& bad) {
    err << bad.what() << "; no devices will be found\n";
    settings = Settings{};
    settings.sim.devices = 0;
  }
  return settings;
}

}  // namespace aiousb
