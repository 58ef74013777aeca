// Which emulated devices become slots, in which order, and what diOnly names.
#include "UsbTestSupport.h"

#include <string>

namespace usbtest {
namespace {

using Scan = UsbLibraryTest;

struct ScanCase {
  const char* name;
  std::vector<DeviceSpec> devices;
  aiousb::UsbSettings filter;
  std::uint32_t mask;
  std::uint32_t only;
};

TEST(UsbScan, CandidatesAndDiOnly) {
  const ScanCase cases[] = {
      {"one device", {{.port = 2}}, {}, 0x1, 0},
      {"bulk IN on 0x81, not 0x86", {{.port = 2, .bulkIn = 0x81}}, {}, 0x0, AIOUSB_DI_NONE},
      {"two devices", {{.port = 3}, {.port = 1}}, {}, 0x3, AIOUSB_DI_NONE},
      {"filter keeps one of two",
       {{.port = 3, .product = 0x0001}, {.port = 1, .product = 0x0002}},
       {0x1209, 0x0001},
       0x1,
       0},
      {"filter on another vendor", {{.port = 1}}, {0x120A, 0x0001}, 0x0, AIOUSB_DI_NONE},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    UsbRig rig;
    ASSERT_NO_FATAL_FAILURE(RequireEmulation(rig.bus));
    for (const DeviceSpec& desc : c.devices) rig.bus.Add(desc);
    rig.Start(c.filter);
    EXPECT_EQ(rig.Resolve(), c.only);
    EXPECT_EQ(rig.library->GetDevices(), c.mask);
  }
}

// Slots follow the port path, not the order the devices appeared in, and a
// rescan keeps a device in its slot with its open handle.
TEST_F(Scan, StableOrderAcrossRescans) {
  EmulatedDevice& port3 = bus.Add({.port = 3});
  EmulatedDevice& port1 = bus.Add({.port = 1});
  Start();
  ASSERT_EQ(Resolve(), AIOUSB_DI_NONE);

  HANDLE first = nullptr;
  ASSERT_EQ(library->GetDeviceHandle(0, &first), 0u);
  EXPECT_EQ(port1.Requests(), std::vector<std::string>{"claim 0"});
  EXPECT_TRUE(port3.Requests().empty());

  EXPECT_EQ(library->GetDevices(), 0x3u);
  HANDLE again = nullptr;
  ASSERT_EQ(library->GetDeviceHandle(0, &again), 0u);
  EXPECT_EQ(again, first);
  EXPECT_EQ(port1.Requests(), std::vector<std::string>{"claim 0"});

  HANDLE second = nullptr;
  ASSERT_EQ(library->GetDeviceHandle(1, &second), 0u);
  EXPECT_EQ(port3.Requests(), std::vector<std::string>{"claim 0"});
}

}  // namespace
}  // namespace usbtest
