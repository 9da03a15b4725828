// The device-user manager as start-up sees it, with the camera requester built on
// its root user.
#pragma once

#include "src/application/lifecycle/service.h"
#include "src/infrastructure/identitymanager/user_identity.h"

namespace vexo::application {

// The manager over ctx and the global-registry requester. NewCameraRequester
// gives the device requester for the root user (Digest with root's rotated
// password, or the camera's service account) and sets it as the manager's
// requester. The rotation is a periodic job on the shared pool, not a task of
// its own.
// Start-up's view of a manager built elsewhere.
std::shared_ptr<lifecycle::DeviceUsers> DeviceUsersOf(std::shared_ptr<identitymanager::UserIdentityManagement> m);

// The manager over opts (the flash folder, the initial password, the camera's
// addresses and the device id start-up holds); its camera requester is made with
// the same camera addresses.
Result<std::shared_ptr<lifecycle::DeviceUsers>> NewDeviceUsers(const Context& ctx, lifecycle::RequesterPtr gr,
                                                    identitymanager::UserIdentityManagement::Options opts);

// The password rotation as a service of the agent: one pass on the start-up
// task, then every check period, bound to the application context.
class PasswordRotation : public lifecycle::OnlineService {
 public:
  std::string Name() const override { return "password rotation"; }
  Result<void> Start(const lifecycle::Online& o) override {
    o.users->RunLoop(o.ctx);
    return errors::Ok();
  }
  Result<void> Stop(const Context&) override { return errors::Ok(); }
};

}  // namespace vexo::application
