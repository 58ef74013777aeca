#include "Backend.h"
#include "Settings.h"

#include <iostream>

namespace aiousb {

namespace {
class NoDevices final : public Backend {
 public:
  std::vector<std::shared_ptr<Device>> Scan() override { return {}; }
};
}  // namespace

std::unique_ptr<Backend> MakeUsbBackend(const UsbSettings&) {
  std::cerr << "aiousb: AIOUSB_BACKEND=usb is not available in this build; no devices will be found\n";
  return std::make_unique<NoDevices>();
}

}  // namespace aiousb
