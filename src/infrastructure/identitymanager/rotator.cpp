#include "src/infrastructure/identitymanager/rotator.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>

#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "src/infrastructure/identitymanager/test_password.h"
#include "src/infrastructure/identitymanager/user_identity.h"

namespace vexo::identitymanager {

namespace {

// Marks the calling thread as the one running this rotator's rotation.
class RotatingThread {
 public:
  explicit RotatingThread(std::atomic<std::thread::id>& slot) : slot_(slot) { slot_.store(std::this_thread::get_id()); }
  ~RotatingThread() { slot_.store(std::thread::id()); }

 private:
  std::atomic<std::thread::id>& slot_;
};

std::string DropOneNewline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

const errors::Error& ErrRotationPostponed() {
  static const errors::Error err = errors::Error::New("password rotation postponed: the new password could not be saved");
  return err;
}

Rotator::Rotator(std::shared_ptr<SecretsGenerator> generator, UserIdentity* user, UserIdentityManagement* manager)
    : PasswordGenerator(std::move(generator)), User(user), identityManager(manager) {}

std::optional<UserIdentitySecrets> Rotator::getCurrentSecret() const {
  std::lock_guard lock(currentSecretLock_);
  return currentSecret_;
}

void Rotator::setCurrentSecret(UserIdentitySecrets s) {
  std::lock_guard lock(currentSecretLock_);
  currentSecret_ = std::move(s);
}

void Rotator::InvalidateSecrets(const Context&) { setDirty(true); }

UserIdentitySecrets Rotator::FetchSecrets() {
  std::optional<UserIdentitySecrets> cached = getCurrentSecret();
  // The rotation's own camera calls: the secret it cached is the one to use, and
  // the rotation lock is already held by this thread.
  if (cached && rotatingThread_.load() == std::this_thread::get_id()) return *cached;
  if (cached && !isDirty()) return *cached;
  if (cached) {
    if (cached->Password.empty()) {
      identityManager->log()->Warn("cloud secrets found but password empty, using disk backup");
    } else if (TestPassword(Context::Background(), identityManager->Camera(), cached->User, cached->Password, false)) {
      setDirty(false);
      return *cached;
    }
  }
  return slowFetch();
}

UserIdentitySecrets Rotator::slowFetch() {
  std::lock_guard rotation(rotationLock_);
  std::lock_guard file(fileLock_);
  const auto& log = identityManager->log();
  UserIdentitySecrets candidate{User->Name, ""};

  if (User->PasswordFileExists()) {
    errors::Error why;
    auto text = files::ReadFile(User->PasswordFile);
    if (!text) {
      why = text.error();
      log->Error("failed to read password file", {logger::Err(why)});
    } else {
      UserIdentitySecrets fromFile{User->Name, DropOneNewline(std::move(*text))};
      auto probe =
          TestPassword(Context::Background(), identityManager->Camera(), fromFile.User, fromFile.Password, false);
      if (probe) {
        setCurrentSecret(fromFile);
        setDirty(false);
        return fromFile;
      }
      why = probe.error();
    }
    // A rotation interrupted before the camera took its new password left the
    // password the camera still has beside the file.
    if (auto prev = files::ReadFile(User->PasswordFile + ".previous"); prev) {
      UserIdentitySecrets fromPrevious{User->Name, DropOneNewline(std::move(*prev))};
      if (!fromPrevious.Password.empty() &&
          TestPassword(Context::Background(), identityManager->Camera(), fromPrevious.User, fromPrevious.Password,
                       false)) {
        setCurrentSecret(fromPrevious);
        setDirty(false);
        return fromPrevious;
      }
    }
    log->Warn("failed to validate backup password, retrieving from cloud", {logger::Err(why)});
  } else {
    log->Debug("password backup file missing, retrieving from cloud");
  }

  auto cloud = PasswordGenerator ? PasswordGenerator->ReadSecrets(identityManager->ctx(), User->Name)
                                 : errors::Result<UserIdentitySecrets>(errors::Fail(errors::Error::New("no generator")));
  if (!cloud) {
    log->Debug("cloud secrets unavailable, using file backup", {logger::Err(cloud.error())});
  } else {
    auto probe = TestPassword(Context::Background(), identityManager->Camera(), cloud->User, cloud->Password, false);
    if (probe) {
      setCurrentSecret(*cloud);
      setDirty(false);
      return *cloud;
    }
    log->Warn("password returned by cloud is incorrect", {logger::Err(probe.error())});
    candidate = *cloud;
  }

  if (!User->PasswordFileExists()) {
    candidate.Password = identityManager->DefaultPassword();
    if (identityManager->FirstDefaultsFallback()) {
      log->Warn("password file and cloud backup missing/invalid; using defaults", {logger::String("user", User->Name)});
    }
  }
  setDirty(true);
  return candidate;
}

errors::Result<void> Rotator::saveLocked(const std::string& password) {
  const std::string dir = files::CleanPath(User->PasswordFile + "/..");
  if (!User->PasswordFileExists()) {
    if (auto r = files::MkdirAll(dir, 0700); !r) {
      identityManager->log()->Error("unable to make directory", {logger::String("path", dir), logger::Err(r.error())});
    }
  }
  // The folder keeps only the agent's own access, also when it was made earlier
  // with another mode.
  if (files::Exists(dir)) ::chmod(dir.c_str(), 0700);
  if (auto r = files::WriteFileAtomic(User->PasswordFile, password, 0600); !r) {
    return errors::Fail(Errorf("failed to save new password to file: %v", r.error()));
  }
  return errors::Ok();
}

errors::Result<void> Rotator::SavePassword(const std::string& password) {
  std::lock_guard file(fileLock_);
  return saveLocked(password);
}

errors::Result<void> Rotator::RotateSecrets(const Context& ctx) {
  const auto& log = identityManager->log();
  setCurrentSecret(FetchSecrets());

  auto requester = identityManager->DeviceRequester();
  if (!requester) return errors::Fail(errors::Error::New(std::string(kNoDeviceRequester)));
  requester::PeekedCredentials peek = requester->PeekCredentials(ctx);
  if (peek.Err) return errors::Fail(Errorf("failed to peek device requester credentials: %w", peek.Err));
  if (auto probe = TestPassword(ctx, identityManager->Camera(), peek.User, peek.Password, peek.IsDynamic); !probe) {
    return errors::Fail(Errorf("current device-requester credentials is invalid, cannot rotate: %w", probe.error()));
  }

  std::lock_guard rotation(rotationLock_);
  RotatingThread mark(rotatingThread_);
  setDirty(true);

  if (!PasswordGenerator) return errors::Fail(errors::Error::New("no secrets returned from generator"));
  auto generated = PasswordGenerator->GenerateSecrets(ctx, User->Name);
  if (!generated) return errors::Fail(Errorf("failed to generate new password: %w", generated.error()));
  // An empty password (none from the cloud, or no initial password) is never set.
  if (generated->Secrets.Password.empty()) return errors::Fail(errors::Error::New("no secrets returned from generator"));
  const UserIdentitySecrets fresh{User->Name, generated->Secrets.Password};

  // The new password is on flash before the camera takes it, so a restart at any
  // moment finds the password the camera has: the new one in the password file,
  // or the one it replaces in "<file>.previous" until the camera has taken it.
  // When either cannot be written the rotation does not start.
  const std::string previousFile = User->PasswordFile + ".previous";
  const std::optional<UserIdentitySecrets> current = getCurrentSecret();
  const bool hadFile = User->PasswordFileExists();
  {
    std::lock_guard file(fileLock_);
    errors::Result<void> saved = errors::Ok();
    if (current && !current->Password.empty()) {
      saved = files::MkdirAll(files::CleanPath(User->PasswordFile + "/.."), 0700);
      if (saved) saved = files::WriteFileAtomic(previousFile, current->Password, 0600);
    }
    if (saved) saved = saveLocked(fresh.Password);
    if (!saved) {
      ::unlink(previousFile.c_str());
      log->Warn("password rotation postponed: the new password could not be saved",
                {logger::String("user", User->Name), logger::Err(saved.error())});
      return errors::Fail(errors::Error::Wrap(ErrRotationPostponed().What() + ": " + saved.error().What(),
                                              ErrRotationPostponed()));
    }
  }
  if (auto r = identityManager->SetUserPassword(User->Name, fresh.Password); !r) {
    // The camera kept its password: the file goes back to it.
    std::lock_guard file(fileLock_);
    if (!hadFile) {
      ::unlink(User->PasswordFile.c_str());
      ::unlink(previousFile.c_str());
    } else if (current && !current->Password.empty()) {
      if (auto back = saveLocked(current->Password); back) ::unlink(previousFile.c_str());
    }
    return errors::Fail(Errorf("failed to set new password on device: %w", r.error()));
  }
  ::unlink(previousFile.c_str());
  setCurrentSecret(fresh);
  if (auto r = identityManager->SetUserSshPassword(User->Name, fresh.Password); !r) {
    return errors::Fail(Errorf("failed to set ssh password: %w", r.error()));
  }

  log->Info("user password saved to disk", {logger::String("user", User->Name)});
  log->Info("user password set", {logger::String("user", User->Name)});

  if (generated->Default) {
    // Only the initial password could be set: the user still needs a password of
    // its own from the cloud, so this does not count as a rotation.
    return errors::Fail(errors::Error::New("no device id: the initial password was set in place of a cloud password"));
  }
  return errors::Ok();
}

}  // namespace vexo::identitymanager
