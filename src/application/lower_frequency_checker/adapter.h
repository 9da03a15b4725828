// The lower-frequency checker as a service of the agent: started before
// onboarding, a pass every period (the first at once) over the camera's action
// rules and SD card, bound to the application context.
#pragma once

#include <chrono>
#include <string>

#include "lib/platform/task/periodic.h"
#include "src/application/lifecycle/service.h"

namespace vexo::lower_frequency_checker {

class CheckerService : public lifecycle::LocalService {
 public:
  explicit CheckerService(std::chrono::nanoseconds frequency) : frequency_(frequency) {}
  std::string Name() const override { return "lower-frequency checker"; }
  Result<void> Start(const lifecycle::Local& l) override;
  Result<void> Stop(const Context&) override;

 private:
  const std::chrono::nanoseconds frequency_;
  task::Periodic loop_;
};

}  // namespace vexo::lower_frequency_checker
