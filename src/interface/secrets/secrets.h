// Credentials handed between the device-user manager, the passphrase keeper and
// the requesters. Never logged, never served.
#pragma once

#include <functional>
#include <string>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"

namespace vexo::secrets {

// The credentials of one camera account.
struct UserIdentitySecrets {
  std::string User;
  std::string Password;
};

// The SD-card encryption passphrase.
struct SDCardSecrets {
  std::string Passphrase;
};

// Returns the camera user name and password for one request.
using SecretsRetrievalFunc = std::function<errors::Result<UserIdentitySecrets>(const context::Context&)>;
// Marks the current credentials as stale (after a 401 or 403 answer).
using SecretsInvalidatorFunc = std::function<void(const context::Context&)>;

}  // namespace vexo::secrets
