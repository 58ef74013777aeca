/*
 * Checks AbortPipe from the device index to the log line, with both the library and the driver
 * faked. AbortPipe asks GetDeviceHandle for a handle, sends one control request on it and reports
 * a failure of either step as one line. The fixture joins the two fakes: the library hands out a
 * handle whose requests end in RecordingDriver. The index and the fake's script are shared by the
 * whole process, so SetUp sets them again for each test.
 */
#include <device/DeviceIndex.h>
#include <device/PipeAbort.h>

#include <FakeAiousb.h>
#include <gtest/gtest.h>

#include <QStringList>

#include <cstring>
#include <optional>

namespace {

// A driver object that records the requests it gets.
struct RecordingDriver {
  struct Request {
    DWORD code;
    std::vector<std::uint8_t> in;
    bool hasOut;
    DWORD outSize;
  };
  std::vector<Request> requests;
  BOOL ok = WIN32_TRUE;
  DWORD error = 0;

  static BOOL Control(void* self, DWORD code, const void* in, DWORD inSize, void* out,
                      DWORD outSize, DWORD*, DWORD* error) {
    // self is the object given to DriverCreateHandle. The input bytes are copied below, because
    // the buffer belongs to the caller and may be gone when the test looks at the request.
    auto& driver = *static_cast<RecordingDriver*>(self);
    const auto* bytes = static_cast<const std::uint8_t*>(in);
    driver.requests.push_back({code, {bytes, bytes + inSize}, out != nullptr, outSize});
    *error = driver.error;
    return driver.ok;
  }
  static constexpr DriverObjectOps kOps{&Control, nullptr};
};

class PipeAbortTest : public testing::Test {
 protected:
  void SetUp() override {
    handle_ = DriverCreateHandle(&RecordingDriver::kOps, &driver_);
    fake::Reset();
    // Has to follow Reset, which would replace the script and drop this answer.
    UseHandle(0, handle_);
    DeviceIndex = 0;
  }
  void TearDown() override { CloseHandle(handle_); }

  void UseHandle(std::uint32_t status, HANDLE handle) {
    // The lambda copies status and handle, as it runs after this function has returned. With a
    // null handle it leaves *out untouched, which lets a test play a success that yields no
    // handle.
    fake::CurrentScript().getHandle = [=](std::uint32_t, void** out) {
      if (handle) *out = handle;
      return status;
    };
  }

  QStringList Abort() {
    QStringList lines;
    AbortPipe([&](const QString& line) { lines << line; });
    return lines;
  }

  RecordingDriver driver_;
  HANDLE handle_ = nullptr;
};

TEST_F(PipeAbortTest, SendsOneByteHoldingTheEndpointAndWritesNothingOnSuccess) {
  DeviceIndex = 5;
  EXPECT_TRUE(Abort().isEmpty());
  ASSERT_EQ(driver_.requests.size(), 1u);
  const auto& request = driver_.requests[0];
  EXPECT_EQ(request.code, 0x00220044u);
  EXPECT_EQ(request.in, std::vector<std::uint8_t>{0x86});
  EXPECT_FALSE(request.hasOut);
  EXPECT_EQ(request.outSize, 0u);
  EXPECT_EQ(fake::Calls(), (std::vector<fake::Call>{{"GetDeviceHandle", {5}}}));
}

TEST_F(PipeAbortTest, PassesNoDeviceIndexOnUnchecked) {
  // NoDeviceIndex is 0xFFFFFFFF and goes to the library like any other index; the error line comes
  // from the library's status 55, not from a check made beforehand.
  DeviceIndex = NoDeviceIndex;
  UseHandle(55, nullptr);
  EXPECT_EQ(Abort(), QStringList{"Error 55d from GetDeviceHandle."});
  EXPECT_EQ(fake::Calls(), (std::vector<fake::Call>{{"GetDeviceHandle", {0xFFFFFFFF}}}));
  EXPECT_TRUE(driver_.requests.empty());
}

struct FailureCase {
  const char* name;
  std::uint32_t handleStatus;
  BOOL driverOk;
  DWORD driverError;
  const char* line;  // null: no line
};

// PipeAbortTest is already a testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class PipeAbortFailures : public PipeAbortTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(PipeAbortFailures, WritesAtMostOneLine) {
  const FailureCase& c = GetParam();
  UseHandle(c.handleStatus, c.handleStatus == 0 ? handle_ : nullptr);
  driver_.ok = c.driverOk;
  driver_.error = c.driverError;
  const QStringList expected = c.line ? QStringList{QString::fromLatin1(c.line)} : QStringList{};
  EXPECT_EQ(Abort(), expected);
  // A non-zero handle status ends the abort before the driver is asked, so no request may be
  // recorded.
  EXPECT_EQ(driver_.requests.size(), c.handleStatus == 0 ? 1u : 0u);
}

// The first two rows stop at the handle, so their driver columns have no effect. A driver that
// fails but leaves error 0 is reported as 31, so that the line still names a failure.
INSTANTIATE_TEST_SUITE_P(Table, PipeAbortFailures,
                         testing::Values(FailureCase{"HandleStatus5", 5, WIN32_TRUE, 0,
                                                     "Error 5d from GetDeviceHandle."},
                                         FailureCase{"HandleStatusMax", 0xFFFFFFFF, WIN32_TRUE, 0,
                                                     "Error 4294967295d from GetDeviceHandle."},
                                         FailureCase{"DriverFailsWithError", 0, WIN32_FALSE, 1167,
                                                     "Error 1167d from IOCTL_ADAPT_ABORT_PIPE."},
                                         FailureCase{"DriverFailsWithoutError", 0, WIN32_FALSE, 0,
                                                     "Error 31d from IOCTL_ADAPT_ABORT_PIPE."},
                                         FailureCase{"DriverSucceeds", 0, WIN32_TRUE, 0, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// The request on handle zero fails with 6, the Win32 code for an invalid handle, and does not
// reach the driver.
TEST_F(PipeAbortTest, SuccessWithoutAHandleSendsTheRequestOnHandleZero) {
  UseHandle(0, nullptr);
  EXPECT_EQ(Abort(), QStringList{"Error 6d from IOCTL_ADAPT_ABORT_PIPE."});
  EXPECT_TRUE(driver_.requests.empty());
}

// A failure between two successes must leave nothing behind: the third abort is silent again, and
// three aborts make three requests.
TEST_F(PipeAbortTest, ClicksAreIndependent) {
  EXPECT_TRUE(Abort().isEmpty());
  driver_.ok = WIN32_FALSE;
  driver_.error = 87;
  EXPECT_EQ(Abort(), QStringList{"Error 87d from IOCTL_ADAPT_ABORT_PIPE."});
  driver_.ok = WIN32_TRUE;
  EXPECT_TRUE(Abort().isEmpty());
  EXPECT_EQ(driver_.requests.size(), 3u);
}

TEST(LastErrorIfFailed, MapsTheCallsResult) {
  // The 5 is left standing on purpose: a successful call must give 0 whatever the last error
  // holds, and only a failed one may read it.
  SetLastError(5);
  EXPECT_EQ(LastErrorIfFailed(WIN32_TRUE), 0u);
  EXPECT_EQ(LastErrorIfFailed(WIN32_FALSE), 5u);
  SetLastError(0);
  EXPECT_EQ(LastErrorIfFailed(WIN32_FALSE), 31u);
  SetLastError(0xFFFFFFFF);
  EXPECT_EQ(LastErrorIfFailed(WIN32_FALSE), 0xFFFFFFFFu);
}

}  // namespace
