// The device-user manager as start-up sees it, and the device requester built on
// its root user.
#pragma once

#include <memory>

#include "src/application/seams.h"
#include "src/infrastructure/identitymanager/user_identity.h"

namespace vexo::application {

// The manager over ctx and the global-registry requester; its rotation task is
// started through spawn.
Result<std::shared_ptr<DeviceUsers>> NewDeviceUsers(const Context& ctx, RequesterPtr gr, Spawn spawn);
// The device requester for the manager's root user (Digest with root's rotated
// password, or the camera's service account), set as the manager's requester.
Result<RequesterPtr> NewDeviceRequesterFor(DeviceUsers& users);

}  // namespace vexo::application
