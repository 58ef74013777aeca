// The slot table while a device is slow to open: the open holds no lock that
// reads or other calls need, and a slot that changes meanwhile is answered
// as it is afterwards.
#include "Scripted.h"

#include <Library.h>
#include <aiousb/aiousb.h>

#include <gtest/gtest.h>

#include <future>
#include <latch>

namespace aiousb {
namespace {

// A device whose open waits until the test lets it finish.
struct SlowOpen {
  explicit SlowOpen(scripted::Device& device) {
    device.open = [this] {
      entered.count_down();
      release.wait();
      return ERROR_SUCCESS;
    };
  }
  std::latch entered{1};
  std::latch release{1};
};

class SlowOpenTest : public testing::Test {
 protected:
  SlowOpenTest() {
    first_ = std::make_shared<scripted::Device>("test:first");
    auto backend = std::make_unique<scripted::Backend>();
    backend->devices = {first_};
    backend_ = backend.get();
    library_ = std::make_unique<Library>(std::move(backend));
    library_->GetDevices();
  }

  std::future<std::uint32_t> StartHandle(HANDLE* handle) {
    return std::async(std::launch::async,
                      [this, handle] { return library_->GetDeviceHandle(0, handle); });
  }

  std::shared_ptr<scripted::Device> first_;
  scripted::Backend* backend_;
  std::unique_ptr<Library> library_;
};

TEST_F(SlowOpenTest, ReadsAndOtherCallsGoOnWhileADeviceOpens) {
  SlowOpen slow(*first_);
  HANDLE handle = nullptr;
  auto opening = StartHandle(&handle);
  slow.entered.wait();

  // Each of these needs the slot table while the open is still under way.
  EXPECT_EQ(library_->ResolveDeviceIndex(AIOUSB_DI_ONLY), 0u);
  auto read = std::async(std::launch::async, [this] {
    std::uint8_t buffer[512];
    std::uint32_t count = 0;
    return library_->GenericBulkIn(0, 0x86, buffer, sizeof buffer, &count);
  });
  EXPECT_TRUE(first_->WaitFor(1)) << "the read waited behind the open";
  EXPECT_EQ(library_->GetDevices(), 1u);

  slow.release.count_down();
  EXPECT_EQ(opening.get(), ERROR_SUCCESS);
  EXPECT_NE(handle, nullptr);
  first_->End({ERROR_SUCCESS, 7});
  EXPECT_EQ(read.get(), ERROR_SUCCESS);
}

TEST_F(SlowOpenTest, ASlotThatChangesDuringTheOpenIsAnsweredAsItIsAfterwards) {
  struct Case {
    const char* name;
    bool replace;  // a rescan puts another device there; otherwise the slot is closed
    std::uint32_t status;
  };
  for (const Case& c :
       {Case{"closed", false, ERROR_DEV_NOT_EXIST}, Case{"another device", true, ERROR_SUCCESS}}) {
    SCOPED_TRACE(c.name);
    library_->GetDevices();
    SlowOpen slow(*first_);
    HANDLE handle = nullptr;
    auto opening = StartHandle(&handle);
    slow.entered.wait();
    auto second = std::make_shared<scripted::Device>("test:second");
    if (c.replace) {
      backend_->devices = {second};
      library_->GetDevices();
    } else {
      library_->CloseDevice(0);
    }
    slow.release.count_down();
    EXPECT_EQ(opening.get(), c.status);

    // The handle made for the device that left was closed again: nothing
    // but the test and the backend's list hold that device any more.
    EXPECT_EQ(first_.use_count(), c.replace ? 1 : 2);
    if (c.replace) {
      // The handle given is the new device's: its abort reaches it.
      bool aborted = false;
      second->abort = [&] {
        aborted = true;
        return ControlResult{};
      };
      std::uint8_t pipe = 0x86;
      DWORD returned = 0;
      EXPECT_TRUE(DeviceIoControl(handle, AIOUSB_IOCTL_ADAPT_ABORT_PIPE, &pipe, 1, nullptr, 0,
                                  &returned, nullptr));
      EXPECT_TRUE(aborted);
    } else {
      EXPECT_EQ(handle, nullptr);
    }
    backend_->devices = {first_};
    first_->open = [] { return ERROR_SUCCESS; };
    for (std::uint32_t slot = 0; slot < 32; ++slot) library_->CloseDevice(slot);
  }
}

}  // namespace
}  // namespace aiousb
