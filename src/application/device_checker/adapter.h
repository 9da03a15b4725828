// The device checker as a service of the agent: one pass, then the next a
// tenth either side of the frequency after its end, on the periodic helper.
#pragma once

#include <string>

#include "lib/platform/task/periodic.h"
#include "src/application/device_checker/device_checker.h"
#include "src/application/lifecycle/service.h"

namespace vexo::device_checker {

class CheckerService : public lifecycle::OnlineService {
 public:
  // cachedApps: the package manager's last listing of the camera's applications.
  CheckerService(Options o, CachedAppsFunc cachedApps) : o_(std::move(o)), cachedApps_(std::move(cachedApps)) {}
  std::string Name() const override { return "device checker"; }
  Result<void> Start(const lifecycle::Online& o) override;
  Result<void> Stop(const Context&) override;

 private:
  const Options o_;
  const CachedAppsFunc cachedApps_;
  task::Periodic loop_;
};

}  // namespace vexo::device_checker
