/*
 * Checks how ReadSettings turns environment variables into settings, with a map in place of the
 * real environment. ReadFrom runs it and hands back the settings together with the text written to
 * the error stream, so a test can check both. Two plain tests cover the defaults and accepted
 * values; two parameterised suites feed in one bad variable at a time, one checking that the
 * message names it, the other checking the exact wording. In both suites a rejected value must
 * leave zero simulated devices.
 */
#include <Settings.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

namespace aiousb {
namespace {

// The outcome of one run; err stays empty when every value was accepted.
struct Read {
  Settings settings;
  std::string err;
};

Read ReadFrom(const std::map<std::string, std::string>& env) {
  std::ostringstream err;
  Settings settings = ReadSettings(
      [&](const char* name) -> const char* {
        // A missing name gives null, as getenv does, while a variable set to nothing gives an
        // empty string. The two differ: an unset AIOUSB_USB_FILTER is fine, an empty one is
        // rejected. The pointer refers into env, which outlives the call.
        const auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
      },
      err);
  return {settings, err.str()};
}

TEST(Settings, DefaultsToOneSimulatedDeviceThatWaits) {
  const Read r = ReadFrom({});
  EXPECT_EQ(r.settings.backend, Settings::Kind::Sim);
  EXPECT_EQ(r.settings.sim.devices, 1u);
  EXPECT_FALSE(r.settings.sim.streamSize);
  // No fault may be active unless asked for, so all six are checked together.
  EXPECT_FALSE(r.settings.sim.faults.readError || r.settings.sim.faults.unplugAfterMs ||
               r.settings.sim.faults.handleError || r.settings.sim.faults.abortError ||
               r.settings.sim.faults.abortIgnoredOneIn || r.settings.sim.faults.abortDelayMs);
  EXPECT_EQ(r.settings.sim.faults.seed, 1u);
  EXPECT_EQ(r.err, "");
}

// Sets five variables in one run to show that they do not disturb each other, then tries variant
// spellings one by one.
TEST(Settings, GoodValues) {
  const Read r = ReadFrom({{"AIOUSB_BACKEND", "usb"},
                           {"AIOUSB_SIM_DEVICES", "32"},
                           {"AIOUSB_SIM_STREAM", "64@250"},
                           {"AIOUSB_SIM_FAULT",
                            "read-error:0xFFFFFFFF,unplug:1500,handle-error:5,abort-error,"
                            "abort-ignored,abort-delay:250,seed:0x2A"},
                           {"AIOUSB_USB_FILTER", "1a2B:00ff"}});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.settings.backend, Settings::Kind::Usb);
  // 32 is the highest count accepted; 33 is among the bad values below.
  EXPECT_EQ(r.settings.sim.devices, 32u);
  // A stream is given as size@rate, so 64@250 splits into 64 and 250.
  EXPECT_EQ(r.settings.sim.streamSize, 64u);
  EXPECT_EQ(r.settings.sim.streamRate, 250u);
  const SimFaults& f = r.settings.sim.faults;
  // The largest 32-bit value must pass; one more, 4294967296, is rejected below.
  EXPECT_EQ(f.readError, 0xFFFFFFFFu);
  EXPECT_EQ(f.unplugAfterMs, 1500u);
  EXPECT_EQ(f.handleError, 5u);
  // Without a number, abort-error takes the error code 0.
  EXPECT_EQ(f.abortError, 0u);
  // Without a ratio, abort-ignored means one in 1, that is every abort.
  EXPECT_EQ(f.abortIgnoredOneIn, 1u);
  EXPECT_EQ(f.abortDelayMs, 250u);
  // Hexadecimal is accepted for the seed: 0x2A is 2 * 16 + 10 = 42.
  EXPECT_EQ(f.seed, 42u);
  // The filter is vendor:product in hexadecimal without a prefix, in either letter case.
  EXPECT_EQ(r.settings.usb.vendor, 0x1A2B);
  EXPECT_EQ(r.settings.usb.product, 0x00FF);

  EXPECT_EQ(ReadFrom({{"AIOUSB_SIM_FAULT", "abort-error:1167"}}).settings.sim.faults.abortError,
            1167u);
  // A leading zero does not mean octal: 010 is read as 10, not 8.
  EXPECT_EQ(ReadFrom({{"AIOUSB_SIM_FAULT", "read-error:010"}}).settings.sim.faults.readError, 10u);
  EXPECT_EQ(ReadFrom({{"AIOUSB_SIM_FAULT", "abort-ignored:1/1000"}})
                .settings.sim.faults.abortIgnoredOneIn,
            1000u);
  // The lowest ratio, equal to the bare word; 1/0 is rejected.
  EXPECT_EQ(
      ReadFrom({{"AIOUSB_SIM_FAULT", "abort-ignored:1/1"}}).settings.sim.faults.abortIgnoredOneIn,
      1u);
  // The prefix may be upper case and the digits lower case: 0X1f is 16 + 15 = 31.
  EXPECT_EQ(ReadFrom({{"AIOUSB_SIM_FAULT", "read-error:0X1f"}}).settings.sim.faults.readError, 31u);
  // A size alone leaves the rate at 0, yet writing that rate out as 512@0 is an error.
  EXPECT_EQ(ReadFrom({{"AIOUSB_SIM_STREAM", "512"}}).settings.sim.streamRate, 0u);
  // The word off gives the same result as leaving the variable unset.
  EXPECT_FALSE(ReadFrom({{"AIOUSB_SIM_STREAM", "off"}}).settings.sim.streamSize);
  // Zero is a valid count, although a rejected value ends with the same number of devices.
  EXPECT_EQ(ReadFrom({{"AIOUSB_SIM_DEVICES", "0"}}).settings.sim.devices, 0u);
  EXPECT_EQ(ReadFrom({}).settings.debug, 0);
  // Covers the whole accepted range; level 5 is among the bad values.
  for (int level = 0; level <= 4; ++level) {
    const Read r = ReadFrom({{"AIOUSB_DEBUG", std::to_string(level)}});
    EXPECT_EQ(r.settings.debug, level);
    EXPECT_EQ(r.err, "");
  }
}

struct BadCase {
  const char* name;
  const char* value;
};

class BadSettings : public testing::TestWithParam<BadCase> {};

// A row needs only a variable and a value it must refuse; the wording is left to the other suite.
TEST_P(BadSettings, AreNamedOnStderrAndLeaveNoDevices) {
  const Read r = ReadFrom({{GetParam().name, GetParam().value}});
  EXPECT_NE(r.err.find(GetParam().name), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("accepted"), std::string::npos) << r.err;
  // Holds for a bad backend name too: it falls back to the simulator, not to real hardware.
  EXPECT_EQ(r.settings.backend, Settings::Kind::Sim);
  // The default is one device, so 0 shows that a bad value is not quietly replaced by the default.
  EXPECT_EQ(r.settings.sim.devices, 0u);
}

// The value is a std::string because some rows build theirs from repeated characters.
struct MessageCase {
  const char* name;
  std::string value;
  std::string head;  // the message up to "; accepted:"
};

class SettingMessages : public testing::TestWithParam<MessageCase> {};

// The user sees the value as given, on one line, whatever it holds.
TEST_P(SettingMessages, QuoteTheWholeValueOnOneLine) {
  const MessageCase& c = GetParam();
  const Read r = ReadFrom({{c.name, c.value}});
  // If the marker were absent, the whole text would be compared and the row would fail.
  EXPECT_EQ(r.err.substr(0, r.err.find("; accepted:")), c.head);
  // The first line break must be the last character, so one inside the value has to appear
  // escaped.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_TRUE(r.err.ends_with("; no devices will be found\n")) << r.err;
  EXPECT_EQ(r.settings.sim.devices, 0u);
  // Rejected debug levels such as 5 or verbose leave the level at 0.
  EXPECT_EQ(r.settings.debug, 0);
}

// The escaped bytes include a lead byte without its continuation, cut-off sequences, a surrogate,
// an overlong form and a code point above U+10FFFF. A repeated option is refused even when its two
// spellings differ, as with abort-error and abort-error:5. The cut counts the text as shown: after
// 47 letters a two-character \n would make 49, so it is dropped whole, and 45 letters plus the
// four characters of \xFF also make 49. The size in brackets counts the original bytes: 47 + 2 + 9
// = 58.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingMessages,
    testing::Values(
        MessageCase{"AIOUSB_SIM_STREAM", "64@", "AIOUSB_SIM_STREAM: bad value '64@'"},
        MessageCase{"AIOUSB_SIM_STREAM", "0@0", "AIOUSB_SIM_STREAM: bad value '0@0'"},
        MessageCase{"AIOUSB_USB_FILTER", "1234:zz", "AIOUSB_USB_FILTER: bad value '1234:zz'"},
        MessageCase{"AIOUSB_USB_FILTER", "", "AIOUSB_USB_FILTER: bad value '': empty"},
        // Bytes that are no part of a UTF-8 character are escaped; whole
        // characters pass.
        MessageCase{"AIOUSB_SIM_DEVICES", "1\xFF\xC3(\xC3\xA9\xE2\x82\xED\xA0\x80\xC0\xAF",
                    "AIOUSB_SIM_DEVICES: bad value "
                    "'1\\xFF\\xC3(\xC3\xA9\\xE2\\x82\\xED\\xA0\\x80\\xC0\\xAF'"},
        MessageCase{"AIOUSB_SIM_DEVICES", "\xF0\x9F\x98\x80\xF0\x9F\x98\xF4\x90\x80\x80",
                    "AIOUSB_SIM_DEVICES: bad value "
                    "'\xF0\x9F\x98\x80\\xF0\\x9F\\x98\\xF4\\x90\\x80\\x80'"},
        MessageCase{"AIOUSB_SIM_DEVICES", "1\n2", "AIOUSB_SIM_DEVICES: bad value '1\\n2'"},
        MessageCase{"AIOUSB_SIM_DEVICES", "a\tb\x01\x7f'\\",
                    "AIOUSB_SIM_DEVICES: bad value 'a\\tb\\x01\\x7F\\'\\\\'"},
        MessageCase{"AIOUSB_SIM_FAULT", "read-error:5,read-error:6",
                    "AIOUSB_SIM_FAULT: bad value 'read-error:5,read-error:6': read-error named "
                    "twice"},
        MessageCase{"AIOUSB_SIM_FAULT", "abort-error,unplug:5,abort-error:5",
                    "AIOUSB_SIM_FAULT: bad value 'abort-error,unplug:5,abort-error:5': "
                    "abort-error named twice"},
        MessageCase{"AIOUSB_SIM_FAULT", "abort-ignored,abort-ignored",
                    "AIOUSB_SIM_FAULT: bad value 'abort-ignored,abort-ignored': abort-ignored "
                    "named twice"},
        MessageCase{"AIOUSB_SIM_FAULT", "seed:1,abort-ignored:1/9,seed:2",
                    "AIOUSB_SIM_FAULT: bad value 'seed:1,abort-ignored:1/9,seed:2': seed named "
                    "twice"},
        MessageCase{"AIOUSB_DEBUG", "5", "AIOUSB_DEBUG: bad value '5'"},
        MessageCase{"AIOUSB_DEBUG", "verbose", "AIOUSB_DEBUG: bad value 'verbose'"},
        // Cut to 48 characters, never inside an escape or a UTF-8 character.
        MessageCase{"AIOUSB_SIM_FAULT", std::string(100, 'x') + "\n",
                    "AIOUSB_SIM_FAULT: bad value '" + std::string(48, 'x') + "...' (101 bytes)"},
        MessageCase{"AIOUSB_SIM_FAULT", std::string(47, 'a') + "\n",
                    "AIOUSB_SIM_FAULT: bad value '" + std::string(47, 'a') + "...' (48 bytes)"},
        MessageCase{"AIOUSB_SIM_FAULT", std::string(47, 'a') + "\xC3\xA9" + std::string(9, 'b'),
                    "AIOUSB_SIM_FAULT: bad value '" + std::string(47, 'a') + "...' (58 bytes)"},
        MessageCase{"AIOUSB_SIM_FAULT", std::string(45, 'a') + "\xFF",
                    "AIOUSB_SIM_FAULT: bad value '" + std::string(45, 'a') + "...' (46 bytes)"}));

// Several rows sit one step past a limit: 33 devices, a stream size of 513, 4294967296 as an error
// code. Others show that parsing must use up the whole value, so a trailing space, a trailing
// comma or 12ab fails. The options read-error, abort-delay and seed need a number, unlike
// abort-error; a ratio must start with 1/, and a filter needs both halves, with 12345 being too
// long for one.
INSTANTIATE_TEST_SUITE_P(
    Table, BadSettings,
    testing::Values(BadCase{"AIOUSB_BACKEND", "hardware"}, BadCase{"AIOUSB_SIM_DEVICES", "33"},
                    BadCase{"AIOUSB_SIM_DEVICES", "-1"}, BadCase{"AIOUSB_SIM_DEVICES", "two"},
                    BadCase{"AIOUSB_SIM_DEVICES", "1 "}, BadCase{"AIOUSB_SIM_STREAM", "513"},
                    BadCase{"AIOUSB_SIM_STREAM", "512@0"}, BadCase{"AIOUSB_SIM_STREAM", "@5"},
                    BadCase{"AIOUSB_SIM_FAULT", "read-error"},
                    BadCase{"AIOUSB_SIM_FAULT", "read-error:4294967296"},
                    BadCase{"AIOUSB_SIM_FAULT", "unplug:soon"},
                    BadCase{"AIOUSB_SIM_FAULT", "read-error:0x"},
                    BadCase{"AIOUSB_SIM_FAULT", "read-error:12ab"},
                    BadCase{"AIOUSB_SIM_FAULT", "abort-ignored:1"},
                    BadCase{"AIOUSB_SIM_FAULT", "abort-ignored:2/5"},
                    BadCase{"AIOUSB_SIM_FAULT", "abort-ignored:1/0"},
                    BadCase{"AIOUSB_SIM_FAULT", "abort-ignored:1/"},
                    BadCase{"AIOUSB_SIM_FAULT", "abort-ignored:1/1000000001"},
                    BadCase{"AIOUSB_SIM_FAULT", "abort-delay"},
                    BadCase{"AIOUSB_SIM_FAULT", "abort-delay:60001"},
                    BadCase{"AIOUSB_SIM_FAULT", "seed"}, BadCase{"AIOUSB_SIM_FAULT", "seed:-1"},
                    BadCase{"AIOUSB_SIM_FAULT", "explode"},
                    BadCase{"AIOUSB_SIM_FAULT", "abort-error,"},
                    BadCase{"AIOUSB_USB_FILTER", "1234"}, BadCase{"AIOUSB_USB_FILTER", "12345:1"}));

}  // namespace
}  // namespace aiousb
