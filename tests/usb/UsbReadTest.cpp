// Reads, the abort request, unplug and close on an emulated device.
#include "UsbTestSupport.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace usbtest {
namespace {

// Fixture with one device on port 1, already resolved to slot 0. The device is added before Start
// because libusb reads the bus when its context starts.
class UsbRead : public UsbLibraryTest {
 protected:
  void SetUp() override {
    UsbLibraryTest::SetUp();
    device_ = &bus.Add({.port = 1});
    Start();
    ASSERT_EQ(Resolve(), 0u);
  }
  EmulatedDevice* device_ = nullptr;
};

struct Outcome {
  const char* name;
  std::vector<std::uint8_t> data;
  int urbStatus;  // as usbfs reports it
  std::uint32_t status;
};

// Each read comes without a GetDeviceHandle first, as the worker's do.
TEST_F(UsbRead, OutcomesOfARead) {
  std::vector<std::uint8_t> block(512);
  // Multiplying by 7 and keeping the low byte gives 256 different values before the pattern
  // repeats (i = 37 gives 259, stored as 3), so shifted or missing bytes show up in the
  // comparison.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7);
  const Outcome outcomes[] = {
      {"full block", block, 0, ERROR_SUCCESS},
      {"short packet", {1, 2, 3}, 0, ERROR_SUCCESS},
      {"stall", {}, -EPIPE, ERROR_GEN_FAILURE},
      {"babble", {}, -EOVERFLOW, ERROR_INSUFFICIENT_BUFFER},
      {"protocol error", {}, -EPROTO, ERROR_IO_DEVICE},
  };
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(o.name);
    auto read = StartRead(0);
    // Complete ends the oldest waiting read, so the read has to reach the device first.
    device_->WaitPending(1);
    device_->Complete(o.data, o.urbStatus);
    const ReadResult result = read.get();
    EXPECT_EQ(result.status, o.status);
    // The failing rows carry no data, so they also require a count of 0.
    ASSERT_EQ(result.count, o.data.size());
    EXPECT_TRUE(std::equal(o.data.begin(), o.data.end(), result.data.begin()));
  }
  const int claim = device_->IndexOf("claim 0");
  // IndexOf gives -1 for a missing entry, which would pass the order check below on its own.
  ASSERT_GE(claim, 0) << "the first read did not open the device";
  EXPECT_LT(claim, device_->IndexOf("submit 86"));
}

TEST_F(UsbRead, AbortEndsEveryPendingReadWithNoData) {
  // An abort with nothing pending must succeed too, and it adds no discard to the count checked
  // below.
  const AbortResult idle = Abort(0);
  EXPECT_TRUE(idle.ok) << idle.error;

  for (const std::size_t readers : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(readers) + " pending");
    std::vector<std::future<ReadResult>> reads;
    for (std::size_t i = 0; i < readers; ++i) reads.push_back(StartRead(0));
    // All reads must be in flight before the abort, since one submitted after it would keep
    // waiting.
    device_->WaitPending(readers);
    const AbortResult abort = Abort(0);
    EXPECT_TRUE(abort.ok) << abort.error;
    for (auto& read : reads) {
      const ReadResult result = read.get();
      // An aborted read reports success with 0 bytes, whereas a close ends it with
      // ERROR_OPERATION_ABORTED.
      EXPECT_EQ(result.status, ERROR_SUCCESS);
      EXPECT_EQ(result.count, 0u);
    }
  }
  const auto requests = device_->Requests();
  // One discard per aborted read: 1 from the first round plus 4 from the second.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "discard"), 5);

  // The pipe still works after an abort.
  auto read = StartRead(0);
  device_->WaitPending(1);
  device_->Complete({9, 9});
  const ReadResult after = read.get();
  EXPECT_EQ(after.status, ERROR_SUCCESS);
  EXPECT_EQ(after.count, 2u);
}

TEST_F(UsbRead, UnplugEndsAPendingRead) {
  auto read = StartRead(0);
  device_->WaitPending(1);
  device_->Unplug();
  EXPECT_EQ(read.get().status, ERROR_DEVICE_NOT_CONNECTED);
  // No WaitPending here: a request made after the unplug fails at once and never becomes pending.
  EXPECT_EQ(StartRead(0).get().status, ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(UsbRead, CloseEndsPendingReadsBeforeReleasingTheDevice) {
  auto first = StartRead(0);
  auto second = StartRead(0);
  device_->WaitPending(2);
  EXPECT_EQ(library->CloseDevice(0), ERROR_SUCCESS);
  EXPECT_EQ(first.get().status, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(second.get().status, ERROR_OPERATION_ABORTED);

  const auto requests = device_->Requests();
  const auto release = std::find(requests.begin(), requests.end(), "release 0");
  ASSERT_NE(release, requests.end());
  // Counts only up to the release, so a discard that came after it would leave fewer than 2.
  EXPECT_EQ(std::count(requests.begin(), release, "discard"), 2);
}

// A test may drop a backend while a device it made is still held elsewhere.
TEST(UsbBackend, DestroyingTheBackendEndsPendingReads) {
  EmulatedBus bus;
  ASSERT_NO_FATAL_FAILURE(RequireEmulation(bus));
  EmulatedDevice& emulated = bus.Add({.port = 1});
  auto backend = aiousb::MakeUsbBackend({});
  auto devices = backend->Scan();
  ASSERT_EQ(devices.size(), 1u);
  std::shared_ptr<aiousb::Device> device = devices.front();

  // The lambda holds its own reference to the device, which therefore outlives the backend reset
  // below.
  auto read = std::async(std::launch::async, [device] {
    std::uint8_t buffer[512];
    std::uint32_t count = 0;
    return device->BulkIn(0x86, buffer, sizeof buffer, &count);
  });
  emulated.WaitPending(1);
  backend.reset();
  EXPECT_EQ(read.get(), ERROR_OPERATION_ABORTED);

  std::uint8_t buffer[512];
  std::uint32_t count = 0;
  // A device kept past its backend refuses new reads with the same status instead of waiting.
  EXPECT_EQ(device->BulkIn(0x86, buffer, sizeof buffer, &count), ERROR_OPERATION_ABORTED);
  EXPECT_GE(emulated.IndexOf("release 0"), 0);
}

// The library is never destroyed, so a worker may still wait in a read when
// the process ends; exit must neither hang nor crash on it.
TEST(UsbBackend, ExitWithAReadPending) {
  // The threadsafe style runs the test binary afresh for the child, so it doesn't inherit a forked
  // copy of a process with threads already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Bus and library are static pointers that are never deleted, so std::exit destroys neither and
  // the detached thread is still in its read. Exit code 1 marks absent emulation and fails the
  // expectation of 0.
  EXPECT_EXIT(
      {
        static EmulatedBus* bus = new EmulatedBus;
        if (!bus->Active()) std::exit(1);
        EmulatedDevice& emulated = bus->Add({.port = 1});
        static aiousb::Library* library = new aiousb::Library(aiousb::MakeUsbBackend({}));
        library->GetDevices();
        std::thread([] {
          std::uint8_t buffer[512];
          std::uint32_t count = 0;
          library->GenericBulkIn(0, 0x86, buffer, sizeof buffer, &count);
        }).detach();
        emulated.WaitPending(1);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace usbtest
