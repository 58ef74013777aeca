// The library's diagnostics: which lines each level lets through, what a
// call's line says, the reads an abort finds, and what the export layer
// says about an exception while the caller keeps its status.
#include "Scripted.h"

#include <Api.h>
#include <Library.h>
#include <aiousb/aiousb.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <new>
#include <regex>
#include <stdexcept>

namespace aiousb {
namespace {

using scripted::TraceCapture;
using Lines = std::vector<std::string>;

// The attribute makes the compiler check the arguments against the format, which is argument 1,
// with the values from argument 2 on. It stands on a separate declaration because GCC does not
// accept it in this place on a definition.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  // vsnprintf keeps at most 1023 characters and the ending zero; a longer text would be cut.
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

TEST(TraceLevels, EachLevelAddsItsLinesAndTracingOnStampsThem) {
  // 1234.5678 ms rounds to 1234.568 and is padded to ten characters. The id is 1 because each
  // capture numbers threads anew and this one traces first.
  const std::string stamp = "aiousb [  1234.568] [1] ";
  // At level 0 only the notice appears, and without a stamp. From level 1 on, the notice carries
  // the stamp as well.
  const std::map<int, Lines> expected = {
      {0, {"aiousb: notice"}},
      {1, {stamp + "notice", stamp + "error"}},
      {2, {stamp + "notice", stamp + "error", stamp + "warning"}},
      {3, {stamp + "notice", stamp + "error", stamp + "warning", stamp + "call"}},
      {4, {stamp + "notice", stamp + "error", stamp + "warning", stamp + "call", stamp + "detail"}},
  };
  for (const auto& [level, lines] : expected) {
    // The capture lives for one round. Its destructor puts back the default level and sink before
    // the next round installs its own.
    TraceCapture capture(level);
    capture.SetMs(1234.5678);
    trace::Line(trace::kNotice, "notice");
    trace::Line(trace::kError, "error");
    trace::Line(trace::kWarning, "warning");
    trace::Line(trace::kCall, "call");
    trace::Line(trace::kDetail, "detail");
    EXPECT_EQ(capture.Take(), lines) << "level " << level;
  }
}

TEST(TraceLevels, ALongTextIsCutAndStillEndsItsLine) {
  TraceCapture capture(0);
  trace::Line(trace::kNotice, "%s", std::string(5000, 'x').c_str());
  const Lines lines = capture.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 1100u);
  // The cut text closes with three dots after the last x that fitted. Take has already removed the
  // newline.
  EXPECT_EQ(lines[0].substr(lines[0].size() - 4), "x...");
}

// One slot holding a scripted device, the library over it, and the trace.
class CallTrace : public testing::Test {
 protected:
  // Builds the library over one scripted device named test:0, at the trace level a subclass picks.
  // No scan is made here, so slot 0 stays empty until a test calls GetDevices.
  explicit CallTrace(int level = trace::kCall) : capture_(level) {
    device_ = std::make_shared<scripted::Device>("test:0");
    auto backend = std::make_unique<scripted::Backend>();
    backend->devices = {device_};
    backend_ = backend.get();
    library_ = std::make_unique<Library>(std::move(backend));
  }

  // Starts a read of 512 bytes on a thread of its own; the buffer and count
  // live in the test, so that the line's addresses are known.
  std::future<std::uint32_t> StartRead(std::uint32_t index) {
    // All reads share buffer_ and count_, so a test should have one of them running at a time.
    return std::async(std::launch::async, [this, index] {
      return api::GenericBulkIn(*library_, index, 0x86, buffer_, sizeof buffer_, &count_);
    });
  }
  // The call's text, with the index as the trace writes it.
  std::string ReadCall(const char* index) const {
    // The index comes as text because the trace writes slots in decimal and the special values in
    // hex, such as 0xFFFFFFFF.
    return Format("AWU_GenericBulkIn(%s, 0x86, %p, 512, %p)", index,
                  static_cast<const void*>(buffer_), static_cast<const void*>(&count_));
  }

  BOOL Abort(HANDLE handle) {
    std::uint8_t pipe = 0x86;
    DWORD returned = 0;
    return DeviceIoControl(handle, AIOUSB_IOCTL_ADAPT_ABORT_PIPE, &pipe, 1, nullptr, 0, &returned,
                           nullptr);
  }

  // Declared first and so destroyed last: the sink holds a pointer to this object, and the library
  // may still trace while it is torn down.
  TraceCapture capture_;
  std::shared_ptr<scripted::Device> device_;
  // Owned by library_; good for setting hooks as long as the library lives.
  scripted::Backend* backend_;
  std::unique_ptr<Library> library_;
  std::uint8_t buffer_[512];
  std::uint32_t count_ = 0;
};

TEST_F(CallTrace, LaunchAbortAndDoneAsTheToolMakesThem) {
  // The scripted hardware takes its time: the clock moves inside the calls.
  backend_->beforeScan = [this] { capture_.AdvanceMs(0.5); };
  // Only the GetDeviceHandle line shows these 2 ms, so it is that call which opens the device, not
  // the scan, the resolve or the read before it.
  device_->open = [this] {
    capture_.AdvanceMs(2);
    return ERROR_SUCCESS;
  };
  device_->abort = [this] {
    capture_.AdvanceMs(0.125);
    return ControlResult{};
  };

  capture_.SetMs(1000);
  api::CloseDevice(*library_, 0);
  api::GetDevices(*library_);
  ASSERT_EQ(api::ResolveDeviceIndex(*library_, AIOUSB_DI_ONLY), 0u);
  capture_.SetMs(1001);
  auto read = StartRead(0);
  // The read has to be inside the device before the clock moves on, or its "starts" line could
  // carry 1250 instead of 1001.
  ASSERT_TRUE(device_->WaitFor(1));
  capture_.SetMs(1250);
  HANDLE handle = nullptr;
  ASSERT_EQ(api::GetDeviceHandle(*library_, 0, &handle), 0u);
  ASSERT_TRUE(Abort(handle));
  capture_.SetMs(1252.5);
  // The abort hook above does not end the read, so the test does it here, at a time of its
  // choosing.
  device_->End({ERROR_SUCCESS, 0});  // the driver completes the aborted read
  EXPECT_EQ(read.get(), 0u);

  // The clock runs 1000, 1000.5 after the scan, 1001 at the read, 1250 + 2 = 1252 after the open,
  // 1252.125 after the abort and 1252.5 at the end. The read waited 1252 - 1001 = 251 ms when the
  // abort found it and took 251.5 ms in all. "Back 0.500 ms after" counts from the abort's start
  // at 1252, not from its return.
  const Lines expected = {
      "aiousb [  1000.000] [1] AIOUSB_CloseDevice(0) = 0 (0.000 ms)",
      "aiousb [  1000.500] [1] GetDevices() = 0x1 (0.500 ms)",
      "aiousb [  1000.500] [1] ResolveDeviceIndex(0xFFFFFFFD) = 0 (0.000 ms)",
      "aiousb [  1001.000] [2] " + ReadCall("0") + " starts",
      Format("aiousb [  1252.000] [1] GetDeviceHandle(0, %p) = 0, *Handle = %p (2.000 ms)",
             static_cast<void*>(&handle), handle),
      "aiousb [  1252.000] [1] IOCTL_ADAPT_ABORT_PIPE(0x86) on test:0 finds 1 read pending: [2] "
      "waiting 251.000 ms",
      "aiousb [  1252.125] [1] IOCTL_ADAPT_ABORT_PIPE(0x86) on test:0 = ok (0.125 ms)",
      "aiousb [  1252.500] [2] " + ReadCall("0") +
          " = 0, *BytesRead = 0 (251.500 ms; back 0.500 ms after the abort)",
  };
  EXPECT_EQ(capture_.Take(), expected);
}

TEST_F(CallTrace, SingleCalls) {
  HANDLE handle = nullptr;
  // Fills slot 0 for the cases below; the line it writes is thrown away.
  api::GetDevices(*library_);
  capture_.Take();
  struct Case {
    const char* name;
    std::function<void()> call;
    Lines lines;
  };
  // The numbers are Win32 codes: 87 is ERROR_INVALID_PARAMETER, 55 ERROR_DEV_NOT_EXIST and 1
  // ERROR_INVALID_FUNCTION. A refused read still writes its "starts" line first.
  const Case cases[] = {
      {"a slot out of range",
       [&] { api::CloseDevice(*library_, 32); },
       {"AIOUSB_CloseDevice(32) = 87 (0.000 ms)"}},
      {"a slot asked for",
       [&] { api::ResolveDeviceIndex(*library_, 0); },
       {"ResolveDeviceIndex(0) = 0 (0.000 ms)"}},
      {"a mode that names nothing",
       [&] { api::ResolveDeviceIndex(*library_, 0xFFFFFFFE); },
       {"ResolveDeviceIndex(0xFFFFFFFE) = 0xFFFFFFFF (0.000 ms)"}},
      {"a handle for an empty slot",
       [&] { api::GetDeviceHandle(*library_, 5, &handle); },
       {Format("GetDeviceHandle(5, %p) = 55 (0.000 ms)", static_cast<void*>(&handle))}},
      {"a read with the index of no device",
       [&] { StartRead(0xFFFFFFFF).get(); },
       {ReadCall("0xFFFFFFFF") + " starts", ReadCall("0xFFFFFFFF") + " = 87 (0.000 ms)"}},
      {"a control request that is not the abort",
       [&] {
         // A failed ASSERT leaves only this lambda; the loop below still compares the lines.
         ASSERT_EQ(api::GetDeviceHandle(*library_, 0, &handle), 0u);
         // Drops the line for GetDeviceHandle, so that only the control request's remains.
         capture_.Take();
         std::uint8_t pipe = 0x86;
         DWORD returned = 0;
         DeviceIoControl(handle, 0x00220048, &pipe, 1, nullptr, 0, &returned, nullptr);
       },
       {"control request 0x00220048 with 1 input bytes on test:0 refused: error 1"}},
  };
  for (const Case& c : cases) {
    c.call();
    Lines lines = capture_.Take();
    // Cuts by length, not by content, so it also fits the lines of the reading thread, whose id is
    // another single digit.
    for (std::string& line : lines)
      line = line.substr(std::string("aiousb [     0.000] [1] ").size());
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST_F(CallTrace, AReadFoundByAFailedAbortDoesNotClaimToBeEndedByIt) {
  // The abort fails and leaves the read alone; the device ends it later with a status of its own.
  device_->abort = [] { return ControlResult{false, ERROR_DEVICE_NOT_CONNECTED}; };
  api::GetDevices(*library_);
  HANDLE handle = nullptr;
  ASSERT_EQ(api::GetDeviceHandle(*library_, 0, &handle), 0u);
  auto read = StartRead(0);
  ASSERT_TRUE(device_->WaitFor(1));
  capture_.Take();
  // The read began at 0, so the abort finds it waiting for 40 ms. The clock stands still after
  // that, which gives the abort 0.000 ms.
  capture_.SetMs(40);
  SetLastError(0);
  EXPECT_FALSE(Abort(handle));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  device_->End({5, 0});
  EXPECT_EQ(read.get(), 5u);
  // The last line has no "back ... after the abort" part, since the failed abort did not cause the
  // end. 1167 is ERROR_DEVICE_NOT_CONNECTED.
  EXPECT_EQ(capture_.Take(),
            (Lines{"aiousb [    40.000] [1] IOCTL_ADAPT_ABORT_PIPE(0x86) on test:0 finds 1 read "
                   "pending: [2] waiting 40.000 ms",
                   "aiousb [    40.000] [1] IOCTL_ADAPT_ABORT_PIPE(0x86) on test:0 = failed, error "
                   "1167 (0.000 ms)",
                   "aiousb [    40.000] [2] " + ReadCall("0") + " = 5 (40.000 ms)"}));
}

class QuietCallTrace : public CallTrace {
 protected:
  QuietCallTrace() : CallTrace(trace::kWarning) {}
};

// Off means off: not even the clock or the thread id is asked for.
TEST_F(QuietCallTrace, CallsBelowTheirLevelCostNoLineAndNoStamp) {
  // Here the hook ends the read itself, so read.get() below returns without another step by the
  // test.
  device_->abort = [this] {
    device_->End({ERROR_SUCCESS, 0});
    return ControlResult{};
  };
  api::CloseDevice(*library_, 0);
  api::GetDevices(*library_);
  api::ResolveDeviceIndex(*library_, AIOUSB_DI_ONLY);
  auto read = StartRead(0);
  ASSERT_TRUE(device_->WaitFor(1));
  HANDLE handle = nullptr;
  ASSERT_EQ(api::GetDeviceHandle(*library_, 0, &handle), 0u);
  ASSERT_TRUE(Abort(handle));
  EXPECT_EQ(read.get(), 0u);
  EXPECT_EQ(capture_.Written(), 0u);
  // The capture counts each time its clock is asked, so 0 shows that no call took a time that
  // would then go unused.
  EXPECT_EQ(capture_.clockReads.load(), 0);
}

// One exception thrown below the export layer: arrange sets the hook that throws, call makes the
// exported call, and the rest is what the caller and the trace get.
struct Caught {
  const char* name;
  std::function<void(scripted::Backend&, scripted::Device&)> arrange;
  std::function<std::uint32_t(Library&)> call;
  std::uint32_t gets;  // what the caller gets
  std::string line;
};

class ExportLayer : public CallTrace, public testing::WithParamInterface<Caught> {
 protected:
  // At this level only notices pass, and they carry no stamp, so each expected line begins with a
  // plain "aiousb: ".
  ExportLayer() : CallTrace(trace::kNotice) {}
};

// The caller keeps the status it always got; the line says what happened.
TEST_P(ExportLayer, SaysWhatItCaughtAndTheCallerKeepsItsStatus) {
  const Caught& c = GetParam();
  // Goes to the library directly and before arrange, so slot 0 is filled while no hook throws yet.
  ASSERT_EQ(library_->GetDevices(), 1u);
  c.arrange(*backend_, *device_);
  EXPECT_EQ(c.call(*library_), c.gets);
  EXPECT_EQ(capture_.Take(), Lines{"aiousb: " + c.line});
}

// Gives null when the handle call fails, so a failure shows up in the request made with it.
HANDLE AnyHandle(Library& library) {
  HANDLE handle = nullptr;
  return api::GetDeviceHandle(library, 0, &handle) == 0 ? handle : nullptr;
}

// Returns 0 on success and otherwise the thread's last error, cleared beforehand so that an older
// one cannot be taken for it.
std::uint32_t AbortOn(HANDLE handle) {
  std::uint8_t pipe = 0x86;
  DWORD returned = 0;
  SetLastError(0);
  if (DeviceIoControl(handle, AIOUSB_IOCTL_ADAPT_ABORT_PIPE, &pipe, 1, nullptr, 0, &returned,
                      nullptr)) {
    return 0;
  }
  return GetLastError();
}

std::uint32_t ReadOnce(Library& library) {
  std::uint8_t buffer[512];
  std::uint32_t count = 0;
  return api::GenericBulkIn(library, 0, 0x86, buffer, sizeof buffer, &count);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExportLayer,
    testing::Values(
        // A failed rescan answers a mask, never a status: 8 would read as
        // "slot 3 holds a device".
        Caught{"RescanOutOfMemory",
               [](scripted::Backend& b, scripted::Device&) {
                 // The mask is still 0x1 from the scan made before the hook was set: a failed
                 // rescan leaves the slots alone.
                 b.beforeScan = [] { throw std::bad_alloc(); };
               },
               [](Library& lib) { return api::GetDevices(lib); }, 0x1,
               "GetDevices: caught std::bad_alloc (std::bad_alloc); the caller gets 0x1, the "
               "slots as they were"},
        Caught{"OpenFails",
               [](scripted::Backend&, scripted::Device& d) {
                 // The return type must be written out, because a lambda that only throws would
                 // count as returning void and not fit the hook.
                 d.open = []() -> std::uint32_t { throw std::runtime_error("no claim"); };
               },
               [](Library& lib) {
                 HANDLE handle = nullptr;
                 return api::GetDeviceHandle(lib, 0, &handle);
               },
               ERROR_GEN_FAILURE,
               "GetDeviceHandle: caught std::runtime_error (no claim); the caller gets 31"},
        Caught{"OpenOutOfMemory",
               [](scripted::Backend&, scripted::Device& d) {
                 // Out of memory has a status of its own, 8; the other exceptions in this table
                 // all become ERROR_GEN_FAILURE, 31.
                 d.open = []() -> std::uint32_t { throw std::bad_alloc(); };
               },
               [](Library& lib) {
                 HANDLE handle = nullptr;
                 return api::GetDeviceHandle(lib, 0, &handle);
               },
               ERROR_NOT_ENOUGH_MEMORY,
               "GetDeviceHandle: caught std::bad_alloc (std::bad_alloc); the caller gets 8"},
        Caught{"ReadThrowsANonStandardType",
               [](scripted::Backend&, scripted::Device& d) { d.beforeRead = [] { throw 42; }; },
               ReadOnce, ERROR_GEN_FAILURE,
               "AWU_GenericBulkIn: caught an exception of type int; the caller gets 31"},
        Caught{"AbortThrows",
               [](scripted::Backend&, scripted::Device& d) {
                 // This exception passes through DeviceIoControl, which returns a BOOL, so the
                 // caller finds the code in GetLastError.
                 d.abort = []() -> ControlResult { throw std::logic_error("torn"); };
               },
               [](Library& lib) { return AbortOn(AnyHandle(lib)); }, ERROR_GEN_FAILURE,
               "DeviceIoControl: caught std::logic_error (torn); the caller gets error 31"}),
    [](const auto& info) { return std::string(info.param.name); });

// Lines of many threads on the real stderr, read back from a file: each one
// whole, none torn by another.
TEST(TraceChannel, LinesOfManyThreadsNeverInterleave) {
  // An array and not a pointer to a literal, because mkstemp writes the name it chose over the six
  // X's.
  char path[] = "/tmp/aiousb-trace-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  // Keeps the real stderr open under another number. Until it is put back, whatever the process
  // writes to stderr goes to the file.
  const int saved = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);
  trace::SetSink(trace::DefaultSink());
  trace::SetLevel(trace::kError);
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        trace::Line(trace::kError, "thread %d line %d %s", t, i, payload.c_str());
      }
    });
  }
  // Every writer must be done before stderr is restored, or late lines would miss the file.
  for (auto& thread : threads) thread.join();
  trace::SetLevel(trace::kNotice);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(file);

  std::ifstream in(path);
  // regex_match has to cover the whole line, so a piece of another line anywhere in it fails. The
  // thread number is matched as one digit, which limits kThreads to 10.
  const std::regex shape(R"(aiousb \[ *\d+\.\d{3}\] \[\d+\] thread (\d) line (\d+) x{300})");
  std::vector<int> next(kThreads, 0);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line.substr(0, 120);
    const int t = std::stoi(match[1]);
    // next[t] is the line number expected from thread t. Threads may alternate freely, but each
    // must count 0, 1, 2 and so on without a gap.
    EXPECT_EQ(std::stoi(match[2]), next[t]++);  // each thread's lines in its order
  }
  // 4 threads with 500 lines each make 2000, so a lost line at the end of a thread is noticed too.
  EXPECT_EQ(count, kThreads * kLines);
  unlink(path);
}

}  // namespace
}  // namespace aiousb
