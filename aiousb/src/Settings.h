// The library's own settings, read from the environment once, when the
// library is first used. The program itself has none.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>

namespace aiousb {

struct SimFaults {
  std::optional<std::uint32_t> readError;  // every read fails with this status
  std::optional<std::uint32_t>
      unplugAfterMs;                         // device leaves this long after the first read begins
  std::optional<std::uint32_t> handleError;  // GetDeviceHandle fails with this status
  std::optional<std::uint32_t>
      abortError;  // the abort request fails, with this last error (may be 0)
  // The abort succeeds but ends no read: every abort (1), or each with a
  // chance of one in this many; 0 never.
  std::uint32_t abortIgnoredOneIn = 0;
  // The abort request waits this long before it ends the reads.
  std::optional<std::uint32_t> abortDelayMs;
  // Of the draws of the faults that come by chance: the same seed gives the
  // same aborts ignored.
  std::uint32_t seed = 1;
};

struct SimSettings {
  unsigned devices = 1;
  // Reads complete with streamSize bytes instead of waiting for an abort.
  std::optional<std::uint32_t> streamSize;
  // Blocks per second across the device; 0 = as fast as reads come.
  std::uint32_t streamRate = 0;
  SimFaults faults;
};

struct UsbSettings {
  std::optional<std::uint16_t> vendor;
  std::optional<std::uint16_t> product;
};

struct Settings {
  enum class Kind { Sim, Usb } backend = Kind::Sim;
  int debug = 0;  // the diagnostics' level, 0 to 4
  SimSettings sim;
  UsbSettings usb;
};

using EnvLookup = std::function<const char*(const char* name)>;

// A bad value is reported on err, naming the setting, quoting the value and
// saying what it accepts; the result is then a simulated backend with no
// devices and the diagnostics at level 0.
Settings ReadSettings(const EnvLookup& env, std::ostream& err);

}  // namespace aiousb
