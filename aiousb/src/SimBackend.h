// The simulated device: what the tool runs on when no hardware is chosen.
#pragma once

#include "Backend.h"
#include "Settings.h"

#include <memory>
#include <vector>

namespace aiousb {

class SimHardware;

class SimBackend final : public Backend {
 public:
  explicit SimBackend(const SimSettings& settings);
  ~SimBackend() override;
  std::vector<std::shared_ptr<Device>> Scan() override;

  // Reads waiting inside the simulated devices right now.
  unsigned PendingReads() const;

 private:
  std::vector<std::shared_ptr<SimHardware>> hardware_;
};

}  // namespace aiousb
