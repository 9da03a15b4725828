// The device-user manager as start-up sees it, with the camera requester built on
// its root user.
#pragma once

#include "src/application/seams.h"

namespace vexo::application {

// The manager over ctx and the global-registry requester; its rotation task is
// started through spawn. NewCameraRequester gives the device requester for the
// root user (Digest with root's rotated password, or the camera's service
// account) and sets it as the manager's requester.
Result<DeviceUsers> NewDeviceUsers(const Context& ctx, RequesterPtr gr, Spawn spawn);

}  // namespace vexo::application
