// The library's slot table over the simulated device, as the tool uses it.
#include <Library.h>
#include <SimBackend.h>
#include <aiousb/aiousb.h>
#include <win32/win32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace aiousb {
namespace {

// The same pipe number in the two forms the calls take: GenericBulkIn receives it as a 32-bit
// argument, the abort request as a single input byte. The width matters, because the driver
// refuses 0x86 sent as four bytes.
constexpr std::uint32_t kPipe = 0x86;
constexpr std::uint8_t kAbortByte = 0x86;

struct ReadResult {
  std::uint32_t status;
  std::uint32_t count;
};

class SimLibraryTest : public testing::Test {
 protected:
  // Builds the library over a fresh simulated device. The library owns the backend, so backend_ is
  // taken before the move and stays good only while this library_ lives. A second call in one test
  // destroys the first library, and its handles and pointers must not be used again.
  void Make(SimSettings settings) {
    auto backend = std::make_unique<SimBackend>(settings);
    backend_ = backend.get();
    library_ = std::make_unique<Library>(std::move(backend));
  }
  // Empties all 32 slots, scans, then asks for the only device. The result is its slot, or
  // 0xFFFFFFFF when there are none or several. Closing also ends reads waiting on those slots,
  // with ERROR_OPERATION_ABORTED.
  std::uint32_t Resolve() {
    for (std::uint32_t slot = 0; slot < 32; ++slot) library_->CloseDevice(slot);
    library_->GetDevices();
    return library_->ResolveDeviceIndex(AIOUSB_DI_ONLY);
  }
  // Starts a read on its own thread; its result arrives through the future.
  std::future<ReadResult> StartRead(std::uint32_t index) {
    // The future of std::async waits for its thread when it is destroyed, so a test has to end
    // each waiting read, by an abort, a close or an unplug, before the future goes out of scope.
    return std::async(std::launch::async, [this, index] {
      std::vector<std::uint8_t> buffer(512);
      std::uint32_t count = 0;
      const std::uint32_t status =
          library_->GenericBulkIn(index, kPipe, buffer.data(), 512, &count);
      return ReadResult{status, count};
    });
  }
  ReadResult ReadNow(std::uint32_t index) { return StartRead(index).get(); }

  // Sends the abort through the slot's handle. If no handle can be had, no request is made and
  // *error holds that status instead. Judge success by the return value, since a failed request
  // may leave error 0.
  BOOL Abort(std::uint32_t index, DWORD* error) {
    HANDLE handle = nullptr;
    const std::uint32_t status = library_->GetDeviceHandle(index, &handle);
    if (status != 0) {
      *error = status;
      return WIN32_FALSE;
    }
    std::uint8_t pipe = kAbortByte;
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(handle, AIOUSB_IOCTL_ADAPT_ABORT_PIPE, &pipe, 1, nullptr, 0,
                                    &returned, nullptr);
    *error = ok ? 0 : GetLastError();
    return ok;
  }

  // Waits until this many reads wait inside the device.
  bool Pending(unsigned count) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The count must match exactly. Tests call this before an abort, because an abort ends only
    // the reads already waiting in the device; one that arrives later would wait on. The 20 second
    // limit turns a hang into a failed assertion.
    while (backend_->PendingReads() != count) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  }

  SimBackend* backend_ = nullptr;
  std::unique_ptr<Library> library_;
};

TEST_F(SimLibraryTest, ResolvesOnlyWhenExactlyOneDeviceIsAttached) {
  struct Case {
    unsigned devices;
    std::uint32_t index;
    std::uint32_t mask;
  };
  // The mask has one bit per filled slot: two devices give 0b11 = 3, and 32 fill every bit. Only
  // the case with a single device resolves, to slot 0.
  for (const Case& c : {Case{0, 0xFFFFFFFF, 0}, Case{1, 0, 1}, Case{2, 0xFFFFFFFF, 3},
                        Case{32, 0xFFFFFFFF, 0xFFFFFFFF}}) {
    SimSettings settings;
    settings.devices = c.devices;
    Make(settings);
    EXPECT_EQ(Resolve(), c.index) << c.devices;
    EXPECT_EQ(library_->GetDevices(), c.mask) << c.devices;
    // 0xFFFFFFFE is neither a slot number nor the "only" mode, so it resolves to nothing however
    // many devices there are.
    EXPECT_EQ(library_->ResolveDeviceIndex(0xFFFFFFFE), 0xFFFFFFFFu);
  }
}

TEST_F(SimLibraryTest, AnAbortEndsEveryPendingReadWithNoData) {
  Make({});
  ASSERT_EQ(Resolve(), 0u);
  std::vector<std::future<ReadResult>> reads;
  for (int i = 0; i < 3; ++i) reads.push_back(StartRead(0));
  ASSERT_TRUE(Pending(3));
  DWORD error = 0;
  ASSERT_TRUE(Abort(0, &error));
  for (auto& read : reads) {
    const ReadResult r = read.get();
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.count, 0u);
  }
  // An abort with nothing pending succeeds; a later read waits again.
  EXPECT_TRUE(Abort(0, &error));
  auto later = StartRead(0);
  ASSERT_TRUE(Pending(1));
  Abort(0, &error);
  EXPECT_EQ(later.get().status, 0u);
}

TEST_F(SimLibraryTest, AResolveEndsReadsOnTheSlotsItClosesAndTheHandleGoes) {
  Make({});
  ASSERT_EQ(Resolve(), 0u);
  HANDLE handle = nullptr;
  ASSERT_EQ(library_->GetDeviceHandle(0, &handle), 0u);
  auto read = StartRead(0);
  ASSERT_TRUE(Pending(1));
  // The second resolve closes slot 0 and fills it again. The read ends with an error here, whereas
  // an abort ends it with status 0 and no data.
  ASSERT_EQ(Resolve(), 0u);
  EXPECT_EQ(read.get().status, ERROR_OPERATION_ABORTED);

  std::uint8_t pipe = kAbortByte;
  DWORD returned = 0;
  // The slot holds a device again, but the handle belonged to the closed one and does not carry
  // over.
  EXPECT_FALSE(DeviceIoControl(handle, AIOUSB_IOCTL_ADAPT_ABORT_PIPE, &pipe, 1, nullptr, 0,
                               &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(SimLibraryTest, ReadsAndHandlesOnSlotsWithoutADevice) {
  Make({});
  Resolve();
  struct Case {
    std::uint32_t index;
    std::uint32_t status;
  };
  // Two kinds of refusal: 0xFFFFFFFF and 32 lie outside the slots 0 to 31, while 1 is a proper
  // slot with nothing in it. Reads and handle requests give the same status, and the handle stays
  // null.
  for (const Case& c : {Case{0xFFFFFFFF, ERROR_INVALID_PARAMETER},
                        Case{32, ERROR_INVALID_PARAMETER}, Case{1, ERROR_DEV_NOT_EXIST}}) {
    EXPECT_EQ(ReadNow(c.index).status, c.status) << c.index;
    HANDLE handle = nullptr;
    EXPECT_EQ(library_->GetDeviceHandle(c.index, &handle), c.status) << c.index;
    EXPECT_EQ(handle, nullptr);
  }
  // A closed slot stays empty until the next scan, so the read finds no device instead of waiting.
  library_->CloseDevice(0);
  EXPECT_EQ(ReadNow(0).status, ERROR_DEV_NOT_EXIST);
  EXPECT_EQ(library_->CloseDevice(32), ERROR_INVALID_PARAMETER);
}

TEST_F(SimLibraryTest, StreamingGivesBlocksOfTheSetSize) {
  SimSettings settings;
  settings.streamSize = 64;
  Make(settings);
  Resolve();
  for (int i = 0; i < 3; ++i) {
    // With a stream set, a read returns by itself with one block, so nothing has to abort it.
    const ReadResult r = ReadNow(0);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.count, 64u);
  }
  settings.streamSize = 512;
  Make(settings);
  Resolve();
  std::vector<std::uint8_t> small(16);
  std::uint32_t count = 0;
  // The block is 512 bytes and the buffer 16, so the count is the smaller of the two.
  EXPECT_EQ(library_->GenericBulkIn(0, kPipe, small.data(), 16, &count), 0u);
  EXPECT_EQ(count, 16u);  // never more than asked for
}

TEST_F(SimLibraryTest, ARateLimitedStreamMakesReadsWaitAndAnAbortStillEndsThem) {
  SimSettings settings;
  settings.streamSize = 512;
  settings.streamRate = 1;  // one block a second: the second read waits
  Make(settings);
  Resolve();
  EXPECT_EQ(ReadNow(0).count, 512u);
  auto waiting = StartRead(0);
  // The first read took the block that was ready, so this one waits for the next. The abort has to
  // arrive before that block is due, or the read would end with data.
  ASSERT_TRUE(Pending(1));
  DWORD error = 0;
  ASSERT_TRUE(Abort(0, &error));
  const ReadResult r = waiting.get();
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.count, 0u);
}

// One row of the fault table: the fault to set and what the caller then sees. abortOk and
// abortError are compared only when a handle is given and the abort is not ignored.
struct FaultCase {
  const char* name;
  SimFaults faults;
  std::uint32_t readStatus;    // of a read left waiting, ended by an abort if it can be
  std::uint32_t handleStatus;  // of GetDeviceHandle
  BOOL abortOk;
  DWORD abortError;
};

class SimFaultTest : public SimLibraryTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(SimFaultTest, ShowsAsTheToolWouldSeeIt) {
  const FaultCase& c = GetParam();
  SimSettings settings;
  settings.faults = c.faults;
  Make(settings);
  ASSERT_EQ(Resolve(), 0u);

  auto read = StartRead(0);
  // A read that fails by itself never stays in the device, so there is nothing to wait for in that
  // case.
  ASSERT_TRUE(Pending(c.faults.readError ? 0 : 1));
  HANDLE handle = nullptr;
  EXPECT_EQ(library_->GetDeviceHandle(0, &handle), c.handleStatus);
  // One in 1 means that every abort is ignored. The request still reports success, so the count of
  // pending reads is what shows the difference.
  if (c.faults.abortIgnoredOneIn == 1) {
    DWORD error = 0;
    EXPECT_TRUE(Abort(0, &error));
    EXPECT_EQ(backend_->PendingReads(), 1u);  // the driver ignored it: only a close ends the read
    library_->CloseDevice(0);
  } else if (c.handleStatus == 0) {
    // Starts with a value no row expects, so that a 0 afterwards proves Abort wrote it.
    DWORD error = 0xDEAD;
    EXPECT_EQ(Abort(0, &error), c.abortOk);
    EXPECT_EQ(error, c.abortError);
    // A refused abort leaves the read waiting, and read.get() below would block for good without
    // this close.
    if (!c.abortOk) library_->CloseDevice(0);
  } else {
    library_->CloseDevice(0);
  }
  EXPECT_EQ(read.get().status, c.readStatus);
}

// Starts from the default faults and changes one, so each row names just the fault it is about.
// The lambdas capture nothing, which lets them convert to a plain function pointer.
SimFaults Faults(void (*set)(SimFaults&)) {
  SimFaults f;
  set(f);
  return f;
}

// An abortError of 0 is not the same as none set: "AbortErrorWithoutCode" expects the request to
// fail with error 0, while "None" expects it to succeed. In "ReadError" the read is over by then,
// and the abort succeeds with nothing to end.
INSTANTIATE_TEST_SUITE_P(
    Table, SimFaultTest,
    testing::Values(
        FaultCase{"None", {}, 0, 0, WIN32_TRUE, 0},
        FaultCase{"ReadError", Faults([](SimFaults& f) { f.readError = 5; }), 5, 0, WIN32_TRUE, 0},
        FaultCase{"HandleError", Faults([](SimFaults& f) { f.handleError = 0xFFFFFFFF; }),
                  ERROR_OPERATION_ABORTED, 0xFFFFFFFF, WIN32_FALSE, 0},
        FaultCase{"AbortErrorWithCode", Faults([](SimFaults& f) { f.abortError = 1167; }),
                  ERROR_OPERATION_ABORTED, 0, WIN32_FALSE, 1167},
        FaultCase{"AbortErrorWithoutCode", Faults([](SimFaults& f) { f.abortError = 0; }),
                  ERROR_OPERATION_ABORTED, 0, WIN32_FALSE, 0},
        FaultCase{"AbortIgnored", Faults([](SimFaults& f) { f.abortIgnoredOneIn = 1; }),
                  ERROR_OPERATION_ABORTED, 0, WIN32_TRUE, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// abort-ignored:1/N with a seed: abort k is ignored when the k-th draw of a
// 64-bit Mersenne Twister seeded with the seed is a multiple of N, so a run
// can be predicted and repeated.
TEST_F(SimLibraryTest, AbortsIgnoredByChanceAreTheOnesTheSeedNames) {
  for (const std::uint32_t seed : {1u, 42u}) {
    SimSettings settings;
    settings.faults.abortIgnoredOneIn = 5;
    settings.faults.seed = seed;
    Make(settings);
    ASSERT_EQ(Resolve(), 0u);
    // A second generator with the same seed, kept in step with the device by drawing once for each
    // abort.
    std::mt19937_64 draws(seed);
    int ignored = 0;
    std::future<ReadResult> read;
    for (int k = 1; k <= 60; ++k) {
      // get() leaves the future invalid, so a new read starts only after the last one ended. A
      // read whose abort was ignored is carried over to the next round.
      if (!read.valid()) {
        read = StartRead(0);
        ASSERT_TRUE(Pending(1));
      }
      DWORD error = 0;
      ASSERT_TRUE(Abort(0, &error));
      if (draws() % 5 == 0) {
        ++ignored;
        // That a read is still waiting can only be shown by giving it some time to end; 20 ms is
        // paid for each ignored abort.
        EXPECT_EQ(read.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout)
            << "seed " << seed << ", abort " << k << " should have been ignored";
      } else {
        const ReadResult r = read.get();
        EXPECT_EQ(r.status, 0u) << "seed " << seed << ", abort " << k;
        EXPECT_EQ(r.count, 0u);
      }
    }
    EXPECT_GT(ignored, 3) << seed;  // about 12 of 60
    EXPECT_LT(ignored, 30) << seed;
    library_->CloseDevice(0);
    // If abort 60 was ignored, its read was still waiting and the close has just ended it.
    if (read.valid()) {
      EXPECT_EQ(read.get().status, ERROR_OPERATION_ABORTED);
    }
  }
}

// abort-delay:MS: the request itself takes the time, and the read ends after it.
TEST_F(SimLibraryTest, ADelayedAbortEndsTheReadOnlyOnceItsTimeHasPassed) {
  SimSettings settings;
  settings.faults.abortDelayMs = 150;
  Make(settings);
  ASSERT_EQ(Resolve(), 0u);
  auto read = StartRead(0);
  ASSERT_TRUE(Pending(1));
  const auto start = std::chrono::steady_clock::now();
  DWORD error = 0;
  ASSERT_TRUE(Abort(0, &error));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  const ReadResult r = read.get();
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.count, 0u);
}

TEST_F(SimLibraryTest, AnUnplugEndsPendingReadsAndTheDeviceIsGoneFromTheNextScan) {
  SimSettings settings;
  settings.faults.unplugAfterMs = 100;
  Make(settings);
  ASSERT_EQ(Resolve(), 0u);
  auto first = StartRead(0);
  auto second = StartRead(0);
  EXPECT_EQ(first.get().status, ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(second.get().status, ERROR_DEVICE_NOT_CONNECTED);
  // Until the next scan the slot still holds the unplugged device, so the status is "not
  // connected" and not "does not exist".
  EXPECT_EQ(ReadNow(0).status, ERROR_DEVICE_NOT_CONNECTED);
  DWORD error = 0;
  EXPECT_FALSE(Abort(0, &error));
  EXPECT_EQ(error, ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(Resolve(), 0xFFFFFFFFu);
}

TEST_F(SimLibraryTest, DriverRefusesUnknownRequestsAndWrongInput) {
  Make({});
  Resolve();
  HANDLE handle = nullptr;
  ASSERT_EQ(library_->GetDeviceHandle(0, &handle), 0u);
  HANDLE again = nullptr;
  ASSERT_EQ(library_->GetDeviceHandle(0, &again), 0u);
  EXPECT_EQ(again, handle);  // the library keeps one handle per slot

  struct Case {
    HANDLE handle;
    DWORD code;
    std::vector<std::uint8_t> in;
    DWORD error;
  };
  // In order: an unknown request code, then no input, four bytes and another pipe for the abort,
  // then a null handle and one the library never gave out.
  const Case cases[] = {
      {handle, 0x00220048, {0x86}, ERROR_INVALID_FUNCTION},
      {handle, AIOUSB_IOCTL_ADAPT_ABORT_PIPE, {}, ERROR_INVALID_PARAMETER},
      {handle, AIOUSB_IOCTL_ADAPT_ABORT_PIPE, {0x86, 0, 0, 0}, ERROR_INVALID_PARAMETER},
      {handle, AIOUSB_IOCTL_ADAPT_ABORT_PIPE, {0x02}, ERROR_INVALID_PARAMETER},
      {nullptr, AIOUSB_IOCTL_ADAPT_ABORT_PIPE, {0x86}, ERROR_INVALID_HANDLE},
      {reinterpret_cast<HANDLE>(0x7FFF0000),
       AIOUSB_IOCTL_ADAPT_ABORT_PIPE,
       {0x86},
       ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> in = c.in;
    DWORD returned = 0;
    // Clears the thread's last error, so that one left by the case before cannot pass for this
    // one's.
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(c.handle, c.code, in.empty() ? nullptr : in.data(),
                                 static_cast<DWORD>(in.size()), nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), c.error) << std::hex << c.code << " " << in.size();
  }
}

TEST_F(SimLibraryTest, ConcurrentReadsAbortsAndResolvesNeitherCrashNorHang) {
  SimSettings settings;
  settings.devices = 1;
  Make(settings);
  Resolve();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      std::vector<std::uint8_t> buffer(512);
      while (!stop.load()) {
        std::uint32_t count = 0;
        library_->GenericBulkIn(0, kPipe, buffer.data(), 512, &count);
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    DWORD error = 0;
    Abort(0, &error);
    // Rounds 0, 10, 20 and so on close and refill the slot under the readers, 30 times in all.
    // Whatever status a read gets is fine here.
    if (i % 10 == 0) Resolve();
  }
  // The flag has to be set before the close. A reader that passed its check just before either is
  // ended by the close or finds the slot empty, and no later scan fills it again.
  stop = true;
  // Reads still waiting end with the close; later ones find no device.
  library_->CloseDevice(0);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(backend_->PendingReads(), 0u);
}

}  // namespace
}  // namespace aiousb
