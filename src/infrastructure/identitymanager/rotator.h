// The keeper of one user's password (see SecretsManager).
//
// Locks: currentSecretLock_ guards currentSecret_ only. rotationLock_ is held by a
// rotation from the moment it marks the cache stale to its end, and by the slow
// path of FetchSecrets; fileLock_ serialises the password file. The order is
// always rotationLock_, then fileLock_. dirty_ is written from any task (after a
// 401 or 403) and so is atomic.
//
// A rotation's own camera calls draw this user's credentials through FetchSecrets
// on the rotating thread; those fetches take the cached secret without probing
// and without the rotation lock (which that thread already holds).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "src/infrastructure/identitymanager/secrets_manager.h"

namespace vexo::identitymanager {

class UserIdentity;
class UserIdentityManagement;

class Rotator : public SecretsManager {
 public:
  Rotator(std::shared_ptr<SecretsGenerator> generator, UserIdentity* user, UserIdentityManagement* manager);

  UserIdentitySecrets FetchSecrets() override;
  void InvalidateSecrets(const Context& ctx) override;
  errors::Result<void> RotateSecrets(const Context& ctx) override;
  errors::Result<void> SavePassword(const std::string& password) override;

  std::shared_ptr<SecretsGenerator> PasswordGenerator;

  bool isDirty() const { return dirty_.load(); }
  void setDirty(bool v) { dirty_.store(v); }
  std::optional<UserIdentitySecrets> getCurrentSecret() const;
  void setCurrentSecret(UserIdentitySecrets s);

 private:
  errors::Result<void> saveLocked(const std::string& password);
  UserIdentitySecrets slowFetch();

  mutable std::mutex currentSecretLock_;
  std::optional<UserIdentitySecrets> currentSecret_;
  std::atomic<bool> dirty_{false};
  UserIdentity* User;
  UserIdentityManagement* identityManager;
  std::mutex fileLock_;
  std::mutex rotationLock_;
  std::atomic<std::thread::id> rotatingThread_{};
};

}  // namespace vexo::identitymanager
