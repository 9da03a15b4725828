// The requester of every call to the cloud's global registry: the registry's base
// address, a 60-second client time-out, and a bearer JWT signed with the device
// key on every request (subject: the requester's device id, empty until set).
#pragma once

#include <memory>
#include <string>

#include "lib/platform/errors/error.h"
#include "src/infrastructure/requester/requester.h"

namespace vexo::onboarding {

// The registration directory: FLASH_LOCATION joined with "registration".
std::string RegistrationDirectory();

// A new global-registry requester from the configuration, with its own key
// handler over the registration directory and PRIVATE_KEY_FILENAME.
errors::Result<std::shared_ptr<requester::Requester>> GlobalRegistrationRequest();

}  // namespace vexo::onboarding
