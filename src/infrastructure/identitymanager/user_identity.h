// The camera's built-in accounts ("root", "k3kadmin", "k3ksystem") and all that
// touches the camera's user administration: whether the accounts exist in the
// right groups, adding missing ones, setting camera and SSH passwords, the
// per-user password and checkpoint files on flash, and the password rotation.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/backoff/backoff.h"
#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/task/periodic.h"
#include "src/infrastructure/identitymanager/secrets_manager.h"
#include "src/infrastructure/identitymanager/test_password.h"
#include "src/infrastructure/requester/requester.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/interface/identity/device_id_source.h"
#include "src/logger/logger.h"

namespace vexo::identitymanager {

class UserIdentityManagement;

inline constexpr std::chrono::hours kRotationFreq{14 * 24};
inline constexpr std::chrono::hours kRotationCheckPeriod{6};
inline constexpr std::chrono::seconds kSaveRetryPause{10};

// Fails the operations that need the camera while no requester is set.
// The error of a rotation that did not start because its new password could not
// be saved first (a full flash): the camera keeps its password, the next pass
// tries again, and start-up goes on.
const errors::Error& ErrRotationPostponed();
inline constexpr std::string_view kNoDeviceRequester =
    "device requester is nil, make sure to set it using UserIdentityManagement.SetDeviceRequester";

// One camera account.
class UserIdentity {
 public:
  std::string Name;
  std::string Role;   // "admin" or "operator"
  std::string Group;  // primary group given when the user is added
  std::shared_ptr<SecretsManager> Rotator;
  std::chrono::nanoseconds RotationFreq = kRotationFreq;
  std::string LastUpdatedFilename;  // checkpoint file
  std::string PasswordFile;

  bool isRoot() const { return Name == "root"; }

  // False only when the password file is reported missing.
  bool PasswordFileExists() const;
  // Whether the camera lists an SSH user of this name (false without the SSH API).
  errors::Result<bool> HasSshUser(const Context& ctx, devicerequester::Requester& r) const;
  errors::Result<void> SetPassword(const Context& ctx, devicerequester::Requester& r,
                                   const std::string& password) const;
  errors::Result<void> SetSshPassword(const Context& ctx, devicerequester::Requester& r,
                                      const std::string& password) const;

  // Due when the checkpoint is missing or older than RotationFreq; an unreadable
  // or unparsable checkpoint is never due.
  bool ShouldRotate() const;
  // Rotates through Rotator and writes the checkpoint on success.
  errors::Result<void> Rotate(const Context& ctx);
  // Writes the current UTC time to the checkpoint file.
  errors::Result<void> UpdateCheckpoint() const;

 private:
  friend class UserIdentityManagement;
  friend errors::Result<std::shared_ptr<UserIdentity>> NewVaultUserIdentity(UserIdentityManagement*,
                                                                            const std::string&, bool,
                                                                            std::shared_ptr<devicerequester::Requester>);
  errors::Result<void> add(const Context& ctx, devicerequester::Requester& r, const std::string& password) const;
  errors::Result<void> createSSHUser(const Context& ctx, devicerequester::Requester& r,
                                     const std::string& password) const;

  bool allowSSH = false;
  UserIdentityManagement* manager_ = nullptr;
};

// Names as the camera's list answer gives them.
std::vector<std::string> parseAdminUsers(const std::vector<std::string>& lines);
std::vector<std::string> parseOperatorUsers(const std::vector<std::string>& lines,
                                            const std::vector<std::string>& admins);

class UserIdentityManagement {
 public:
  // What the deployment and tests choose; every field has the production default.
  struct Options {
    std::string flashLocation;    // FLASH_LOCATION: the secrets folder lives under it
    std::string defaultPassword;  // DEVICE_DEFAULT_PASSWORD: the initial password (a secret)
    CameraAccess camera;          // where passwords are probed
    identity::DeviceIDSource DeviceID;  // the device id start-up holds
    std::chrono::nanoseconds rotationCheckPeriod = kRotationCheckPeriod;
    std::chrono::nanoseconds saveRetryPause = kSaveRetryPause;
    // The wait before a rotation postponed by a flash that took no file is tried
    // again: initial, doubling, at most max (and never past the next check).
    std::chrono::nanoseconds postponedRetryInitial = std::chrono::seconds(10);
    std::chrono::nanoseconds postponedRetryMax = std::chrono::minutes(5);
    // Where the rotation's waits and passes run; the process's own when empty.
    std::shared_ptr<runtime::Runtime> runtime;
    std::shared_ptr<task::Pool> pool;
    // Makes each user's generator (tests put another source of passwords here).
    std::function<std::shared_ptr<SecretsGenerator>(const std::string& user)> generatorFactory;
  };

  ~UserIdentityManagement();

  errors::Result<void> InitUsers();
  void SetDeviceRequester(std::shared_ptr<requester::Requester> r);
  std::shared_ptr<requester::Requester> DeviceRequester() const;

  // Adds the users the camera does not list; an error only when the list fails.
  errors::Result<void> SyncUsers();
  errors::Result<bool> AreUsersSynced();
  errors::Result<void> SetUserPassword(const std::string& user, const std::string& password);
  errors::Result<void> SetUserSshPassword(const std::string& user, const std::string& password);

  // One pass over the users, rotating the due ones; true when a rotation was
  // postponed (its new password could not be saved).
  bool RotateUsersPasswords();
  // One pass now, then one every rotationCheckPeriod (a paced job on the
  // worker pool) until the manager's context ends or the manager goes; after a
  // pass that postponed a rotation the next comes after the postponed retry's
  // back-off instead.
  void RunLoop(const Context& ctx);
  // The first rotation of a registered device: root's password file and k3kadmin.
  errors::Result<void> DoOnce(const Context& ctx);

  const Context& ctx() const { return ctx_; }
  const std::string& DefaultPassword() const { return defaultPassword_; }
  const CameraAccess& Camera() const { return opts_.camera; }
  const logger::LoggerPtr& log() const { return log_; }
  std::string DeviceID() const;
  // True the first time only: the fallback to the initial password is logged
  // once for the manager (one per process), whichever user falls back.
  bool FirstDefaultsFallback() { return !defaultsWarned_.exchange(true); }

  std::vector<std::shared_ptr<UserIdentity>> Users;
  std::shared_ptr<UserIdentity> K3KSystemUser;
  std::shared_ptr<UserIdentity> K3KAdminUser;
  std::shared_ptr<UserIdentity> RootUser;

 private:
  friend std::shared_ptr<UserIdentityManagement> NewIdentityManagement(
      const Context&, std::shared_ptr<devicerequester::Requester>, UserIdentityManagement::Options);
  UserIdentityManagement() = default;
  errors::Result<std::string> getVapixListUsers(const Context& ctx, devicerequester::Requester& r);
  errors::Result<std::pair<std::vector<std::string>, std::vector<std::string>>> listUsers(
      devicerequester::Requester& r);
  std::shared_ptr<UserIdentity> find(const std::string& name) const;
  // The wait after a pass; retry paces the passes in a row that postponed.
  std::chrono::nanoseconds nextRotationWait(bool postponed, backoff::Backoff& retry) const;

  Context ctx_;
  std::shared_ptr<devicerequester::Requester> grRequester_;
  logger::LoggerPtr log_;
  Options opts_;
  std::string defaultPassword_;  // a secret: never logged
  std::string secretsDir_;
  std::atomic<bool> defaultsWarned_{false};

  mutable std::mutex requesterMu_;
  std::shared_ptr<requester::Requester> deviceRequester_;

  std::mutex rotationMu_;  // starting the rotation
  context::Registration rotationEnd_;
  task::Periodic rotation_;  // last: stopped first, before what its passes use
  friend errors::Result<std::shared_ptr<UserIdentity>> NewVaultUserIdentity(UserIdentityManagement*,
                                                                            const std::string&, bool,
                                                                            std::shared_ptr<devicerequester::Requester>);
};

// Builds the manager and its three users and makes the secrets folder; never fails
// (failures are logged). The manager's camera calls and its rotation task run
// under ctx.
std::shared_ptr<UserIdentityManagement> NewIdentityManagement(const Context& ctx,
                                                              std::shared_ptr<devicerequester::Requester> grRequester,
                                                              UserIdentityManagement::Options opts = {});

// One user with its file paths and its Rotator over the cloud's secrets service.
errors::Result<std::shared_ptr<UserIdentity>> NewVaultUserIdentity(UserIdentityManagement* m,
                                                                   const std::string& name, bool allowSSH,
                                                                   std::shared_ptr<devicerequester::Requester> gr);

}  // namespace vexo::identitymanager
