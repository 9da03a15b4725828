/*
 * Runs the device checker between Start and Stop, each Start with a fresh checker.
 */
#include "src/application/device_checker/adapter.h"

namespace vexo::device_checker {

Result<void> CheckerService::Start(const lifecycle::Online& o) {
  // The checker keeps a reference to the profile mutex, which must outlive the loop.
  auto checker = std::make_shared<DeviceChecker>(o_, o.camera, o.noAuth, *o.profileLock, cachedApps_,
                                                 o.info ? o.info->record : nullptr);
  loop_ = task::Repeat({}, {}, o.ctx, "device checker", o_.Period, [checker](const Context& ctx) {
    checker->Tick(ctx);
    // Drawn anew after each pass: 54s up to 66s by default.
    return checker->NextDelay();
  });
  return errors::Ok();
}

Result<void> CheckerService::Stop(const Context&) {
  loop_.Stop();
  return errors::Ok();
}

}  // namespace vexo::device_checker
