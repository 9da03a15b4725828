// The requesters, the device users, the device facts and the migrations, as
// start-up sequences them in init.
#pragma once

#include <memory>
#include <string>

#include "src/application/lifecycle/seams.h"
#include "src/application/onboarding/global_registry.h"
#include "src/infrastructure/identitymanager/user_identity.h"
#include "src/storage/storage.h"

namespace vexo::application {

struct RequestersOptions {
  std::string FlashLocation;
  storage::FlashPermissions Permissions;  // the migration's permission reset
  onboarding::RegistryOptions Registry;   // the registry requester
  identitymanager::CameraAccess Camera;   // the camera requesters and the password probe
  std::string DeviceDefaultPassword;      // the device users' initial password (a secret)
};

std::shared_ptr<lifecycle::Requesters> NewRequesters(RequestersOptions o);

}  // namespace vexo::application
