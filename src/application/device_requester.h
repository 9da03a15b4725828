// The two camera requesters of start-up: the device requester, which carries
// credentials on every camera call, and one without credentials for the calls the
// camera answers unauthenticated.
//
// The device requester uses the camera's own service account (asked for over the
// system bus, sent with Basic authentication to the dynamic-user address) when the
// camera offers one that works, and otherwise the rotated credentials of the
// device user "root" (Digest, to DEVICE_URL). The choice is made once.
#pragma once

#include <chrono>
#include <memory>

#include "lib/camlib/secret/password/password.h"
#include "lib/platform/errors/error.h"
#include "src/infrastructure/identitymanager/test_password.h"
#include "src/infrastructure/identitymanager/user_identity.h"
#include "src/infrastructure/requester/requester.h"

namespace vexo::application {

// The service account the agent asks the camera for.
inline constexpr const char* kDynamicUserAccount = "vexo-user";
inline constexpr std::chrono::seconds kCameraRequesterTimeout{120};

struct DeviceRequesterOptions {
  // The camera's addresses and transport.
  identitymanager::CameraAccess camera;
  // Bound on the wait for the camera's service-account reply.
  std::chrono::milliseconds credentialsTimeout = password::kCredentialsTimeout;
};

errors::Result<std::shared_ptr<requester::Requester>> NewDeviceRequester(
    const std::shared_ptr<identitymanager::UserIdentity>& root, const DeviceRequesterOptions& opts);

errors::Result<std::shared_ptr<requester::Requester>> NewDeviceRequesterNoAuth(
    const identitymanager::CameraAccess& camera);

}  // namespace vexo::application
