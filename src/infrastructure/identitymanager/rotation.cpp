// The rotation schedule. RunLoop's pass after the first runs on a task of the
// manager's own supervisor; every pass reads the users (fixed after construction)
// and serialises per user through that user's Rotator.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "lib/platform/format/timefmt.h"
#include "src/infrastructure/identitymanager/user_identity.h"
#include "src/metrics/metrics.h"
#include "lib/platform/strings/strings.h"

namespace vexo::identitymanager {

namespace {

}  // namespace

bool UserIdentity::ShouldRotate() const {
  struct stat st;
  if (::stat(LastUpdatedFilename.c_str(), &st) != 0 && errno == ENOENT) return true;
  auto text = files::ReadFile(LastUpdatedFilename);
  if (!text) return false;
  auto when = format::ParseRFC3339(strings::TrimSpace(*text));
  if (!when) return false;
  return *when + std::chrono::duration_cast<std::chrono::system_clock::duration>(RotationFreq) <
         std::chrono::system_clock::now();
}

errors::Result<void> UserIdentity::UpdateCheckpoint() const {
  const std::string text = format::FormatRFC3339Nano(std::chrono::system_clock::now(), true);
  if (auto r = files::WriteFileAtomic(LastUpdatedFilename, text, 0666); !r) {
    return errors::Fail(Errorf("failed to write checkpoint to file: %w", r.error()));
  }
  return errors::Ok();
}

errors::Result<void> UserIdentity::Rotate(const Context& ctx) {
  if (!Rotator) return errors::Ok();
  const auto& log = manager_->log();
  log->Info("rotating user password", {logger::String("user", Name)});
  if (auto r = Rotator->RotateSecrets(ctx); !r) return errors::Fail(r.error());
  if (auto r = UpdateCheckpoint(); !r) log->Error("failed to write rotation checkpoint", {logger::Err(r.error())});
  log->Info("user password updated", {logger::String("user", Name)});
  return errors::Ok();
}

bool UserIdentityManagement::RotateUsersPasswords() {
  log_->Debug("trying to rotate users passwords now");
  const std::string deviceID = DeviceID();
  bool postponed = false;
  for (const auto& u : Users) {
    if (!u->ShouldRotate()) {
      log_->Debug("user does not need to be rotated", {logger::String("user", u->Name)});
      continue;
    }
    if (auto r = u->Rotate(ctx_); !r) {
      // Cut short by the stop: no failure, and the others wait for the next run.
      if (ctx_.Done()) break;
      metrics::Global().IncrementRotationError(deviceID, u->Name);
      if (r.error().Is(ErrRotationPostponed())) {  // warned where it happened
        postponed = true;
        continue;
      }
      log_->Error("failed to rotate device password", {logger::Err(r.error())});
    }
  }
  return postponed;
}

std::chrono::nanoseconds UserIdentityManagement::nextRotationWait(bool postponed, backoff::Backoff& retry) const {
  if (!postponed) {
    retry.Reset();
    return opts_.rotationCheckPeriod;
  }
  // A flash that took no file is often writable again soon (a write window
  // that closed, a card that filled for a moment): the postponed rotation is
  // tried again within minutes, doubling, not at the next check.
  const std::chrono::nanoseconds wait = retry.Next();
  log_->Info("password rotation postponed, trying again", {logger::Duration("retryIn", wait)});
  return wait;
}

void UserIdentityManagement::RunLoop(const Context& /*ctx*/) {
  log_->Info("starting password rotation");
  const bool postponed = RotateUsersPasswords();
  std::lock_guard lk(rotationMu_);
  if (!rotation_.Stopped()) return;
  // Never later than the next regular check.
  auto retry = std::make_shared<backoff::Backoff>(backoff::Options{
      .initial = opts_.postponedRetryInitial,
      .factor = 2,
      .cap = std::min(opts_.postponedRetryMax, opts_.rotationCheckPeriod)});
  const std::chrono::nanoseconds first = nextRotationWait(postponed, *retry);
  rotation_ = task::Repeat(opts_.runtime, opts_.pool, ctx_, "password-rotation", first,
                           [this, retry](const Context&) { return nextRotationWait(RotateUsersPasswords(), *retry); });
  rotationEnd_ = ctx_.OnCancel([log = log_] { log->Info("password rotation monitor stopped"); });
}

errors::Result<void> UserIdentityManagement::DoOnce(const Context& ctx) {
  if (!RootUser->PasswordFileExists()) {
    if (defaultPassword_.empty()) {
      log_->Error("failed to initialize root password file",
                  {logger::Err(errors::Error::New("the initial password is not set (DEVICE_DEFAULT_PASSWORD is empty)"))});
    } else if (auto r = RootUser->Rotator->SavePassword(defaultPassword_); !r) {
      log_->Error("failed to initialize root password file", {logger::Err(r.error())});
    }
  }
  if (K3KAdminUser->PasswordFileExists()) {
    log_->Debug("k3kadmin password already rotated, skipping");
    return errors::Ok();
  }
  log_->Info("performing initial k3kadmin password rotation");
  if (auto r = K3KAdminUser->Rotate(ctx); !r) {
    // The camera still has a password the agent knows: coming online matters
    // more, and the rotation checks try again.
    if (r.error().Is(ErrRotationPostponed())) return errors::Ok();
    return errors::Fail(Errorf("unable to rotate k3kadmin user password: %w", r.error()));
  }
  return errors::Ok();
}

}  // namespace vexo::identitymanager
