// What the libusb backend says, and does, when things fail that the tool's
// log cannot show: event handling that keeps failing, an event thread the
// system refuses, a system without USB. And its trace of a launch and abort.
#include "UsbTestSupport.h"

#include <Api.h>
#include <RefusedThreads.h>
#include <tests/aiousb/TraceCapture.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <utility>

namespace usbtest {
namespace {

using Lines = std::vector<std::string>;
using scripted::TraceCapture;

template <class T>
bool Within(std::future<T>& future, std::chrono::seconds limit = std::chrono::seconds(20)) {
  return future.wait_for(limit) == std::future_status::ready;
}

bool Has(const Lines& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Polls the trace until a line holds text; all lines so far, or none after 20 s.
Lines WaitForLine(TraceCapture& capture, Lines& seen, const std::string& text) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Has(seen, text)) {
    if (std::chrono::steady_clock::now() > limit) return {};
    for (std::string& line : capture.Take()) seen.push_back(std::move(line));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return seen;
}

struct FailingCase {
  int level;
  Lines said;  // lines that must be there
  Lines unsaid;
};

class EventHandlingFails : public UsbLibraryTest,
                           public testing::WithParamInterface<FailingCase> {};

// Reaps that fail make libusb's event handling fail on every turn. A read
// waiting then would wait for good: it ends with the failure's status, and
// once the reaps work again so does the pipe.
TEST_P(EventHandlingFails, ThePendingReadEndsWithItsStatusAndThePipeRecovers) {
  const FailingCase& c = GetParam();
  TraceCapture capture(c.level);
  EmulatedDevice& device = bus.Add({.port = 1});
  Start();
  ASSERT_EQ(Resolve(), 0u);
  auto read = StartRead(0);
  device.WaitPending(1);
  device.FailReaps(EIO);
  ASSERT_TRUE(Within(read)) << "the read still waits";
  EXPECT_EQ(read.get().status, ERROR_IO_DEVICE);

  device.FailReaps(0);
  Lines lines;
  ASSERT_FALSE(WaitForLine(capture, lines, "USB event handling works again").empty());
  for (const std::string& text : c.said) EXPECT_TRUE(Has(lines, text)) << text;
  for (const std::string& text : c.unsaid) EXPECT_FALSE(Has(lines, text)) << text;
  // The given-up transfer was cancelled; the device was not left with it.
  EXPECT_GE(device.IndexOf("discard"), 0);

  auto again = StartRead(0);
  device.WaitPending(1);
  device.Complete({1, 2, 3});
  ASSERT_TRUE(Within(again));
  const ReadResult result = again.get();
  EXPECT_EQ(result.status, ERROR_SUCCESS);
  EXPECT_EQ(result.count, 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, EventHandlingFails,
    testing::Values(
        // With tracing off only what nothing else would show.
        FailingCase{0,
                    {"aiousb: USB event handling failed 10 times in a row (LIBUSB_ERROR_IO): "
                     "reads in flight end with status 1117 until it works again",
                     "aiousb: USB event handling works again after "},
                    {"trying again", "libusb: "}},
        FailingCase{1,
                    {"USB event handling failed: LIBUSB_ERROR_IO; trying again",
                     "usb:1-1@2: 1 read in flight ends with status 1117",
                     // libusb's own log, at its matching level
                     "libusb: error [reap_for_handle] reap failed"},
                    {"libusb: debug"}}));

TEST(UsbEventThread, ARefusalIsSaidAndALaterRescanStartsIt) {
  TraceCapture capture(0);
  UsbRig rig;
  ASSERT_NO_FATAL_FAILURE(RequireEmulation(rig.bus));
  EmulatedDevice& device = rig.bus.Add({.port = 1});
  rig.Start();
  RefuseNextThread(EAGAIN);  // the library's event thread
  EXPECT_EQ(rig.Resolve(), AIOUSB_DI_NONE);
  EXPECT_EQ(capture.Take(),
            Lines{"aiousb: the USB event thread was not started: Resource temporarily "
                  "unavailable; no devices will be found until a later rescan starts it"});

  ASSERT_EQ(rig.Resolve(), 0u);
  auto read = rig.StartRead(0);
  device.WaitPending(1);
  device.Complete({7});
  ASSERT_TRUE(Within(read));
  EXPECT_EQ(read.get().count, 1u);
  EXPECT_EQ(capture.Take(), Lines{});
}

TEST(UsbBus, ASystemWithoutUsbIsSaidOnce) {
  TraceCapture capture(0);
  UsbRig rig{EmulatedBus(false), nullptr};
  ASSERT_NO_FATAL_FAILURE(RequireEmulation(rig.bus));
  rig.Start();
  EXPECT_EQ(rig.Resolve(), AIOUSB_DI_NONE);
  EXPECT_EQ(rig.Resolve(), AIOUSB_DI_NONE);
  EXPECT_EQ(capture.Take(), Lines{"aiousb: this system has no USB bus that libusb can see; no "
                                  "devices will be found"});
}

// Launch, abort, done, as the exported calls trace it on the emulated
// device; printed, for whoever wants to see one.
TEST_F(UsbLibraryTest, TraceOfALaunchAndAnAbort) {
  TraceCapture capture(aiousb::trace::kDetail, true);
  EmulatedDevice& device = bus.Add({.port = 1});
  Start();
  for (std::uint32_t slot = 0; slot < 2; ++slot) aiousb::api::CloseDevice(*library, slot);
  aiousb::api::GetDevices(*library);
  ASSERT_EQ(aiousb::api::ResolveDeviceIndex(*library, AIOUSB_DI_ONLY), 0u);
  std::uint8_t buffer[512];
  std::uint32_t count = 0;
  auto read = std::async(std::launch::async, [&] {
    return aiousb::api::GenericBulkIn(*library, 0, 0x86, buffer, sizeof buffer, &count);
  });
  device.WaitPending(1);
  HANDLE handle = nullptr;
  ASSERT_EQ(aiousb::api::GetDeviceHandle(*library, 0, &handle), 0u);
  std::uint8_t pipe = 0x86;
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(handle, AIOUSB_IOCTL_ADAPT_ABORT_PIPE, &pipe, 1, nullptr, 0,
                              &returned, nullptr));
  ASSERT_TRUE(Within(read));
  EXPECT_EQ(read.get(), 0u);
  EXPECT_EQ(count, 0u);

  const Lines lines = capture.Take();
  // Each chain in its order; the lines of other threads may come between.
  const Lines chains[] = {
      {"AWU_GenericBulkIn(0, 0x86, ", "usb:1-1@2: transfer ",
       "IOCTL_ADAPT_ABORT_PIPE(0x86) on usb:1-1@2 finds 1 read pending: [",
       "cancelled for the abort: LIBUSB_SUCCESS", "completes: LIBUSB_TRANSFER_CANCELLED, 0 bytes",
       "= 0, *BytesRead = 0 ("},
      {"cancelled for the abort: LIBUSB_SUCCESS", "IOCTL_ADAPT_ABORT_PIPE(0x86) on usb:1-1@2 = ok"},
  };
  for (const Lines& chain : chains) {
    auto at = lines.begin();
    for (const std::string& text : chain) {
      at = std::find_if(at, lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
      });
      ASSERT_NE(at, lines.end()) << "no line with '" << text << "' in its place";
    }
  }
  EXPECT_TRUE(Has(lines, "ms after the abort)"));
  EXPECT_TRUE(Has(lines, "libusb: debug ["));
  for (const std::string& line : lines) {
    if (line.find("libusb: ") == std::string::npos) std::cout << line << '\n';
  }
}

}  // namespace
}  // namespace usbtest
