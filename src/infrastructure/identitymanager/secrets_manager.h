// The keeper of one camera account's password, and where new passwords come from.
#pragma once

#include <string>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/interface/secrets/secrets.h"

namespace vexo::identitymanager {

using secrets::UserIdentitySecrets;

// Keeps one user's password: cached in memory, backed up in the user's password
// file, kept by the cloud, replaced by a rotation.
class SecretsManager {
 public:
  virtual ~SecretsManager() = default;
  // The user's current credentials; never fails (at worst a best guess that the
  // camera's answer will mark stale again).
  virtual UserIdentitySecrets FetchSecrets() = 0;
  // Marks the cached credentials stale (after a 401 or 403 answer).
  virtual void InvalidateSecrets(const Context& ctx) = 0;
  // Replaces the password on the camera, in the cloud and on flash.
  virtual errors::Result<void> RotateSecrets(const Context& ctx) = 0;
  // Writes the user's password file.
  virtual errors::Result<void> SavePassword(const std::string& password) = 0;
};

// New credentials from a generator. `Default` is set when they are the initial
// password rather than a new one (the device has no id yet to ask the cloud with).
struct GeneratedSecrets {
  UserIdentitySecrets Secrets;
  bool Default = false;
};

// Source of new and kept passwords.
class SecretsGenerator {
 public:
  virtual ~SecretsGenerator() = default;
  virtual errors::Result<GeneratedSecrets> GenerateSecrets(const Context& ctx, const std::string& user) = 0;
  virtual errors::Result<UserIdentitySecrets> ReadSecrets(const Context& ctx, const std::string& user) = 0;
};

}  // namespace vexo::identitymanager
