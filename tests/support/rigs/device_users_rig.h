// Test rig of the device users: a camera double with user administration, a
// cloud double answering the secrets calls, the registry's cloud requester
// signing a fake token, a temporary flash folder, a manager and the camera
// requester built on root's keeper. Shared by the tests of the users, the
// rotation and the device-requester selection.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <nlohmann/json.hpp>

#include "lib/platform/files/files.h"
#include "src/infrastructure/config/config.h"
#include "src/infrastructure/identitymanager/rotator.h"
#include "src/infrastructure/identitymanager/test_password.h"
#include "src/infrastructure/identitymanager/user_identity.h"
#include "src/infrastructure/requester/requester.h"
#include "src/interface/identity/identity.h"
#include "src/logger/logger.h"
#include "src/metrics/metrics.h"
#include "tests/fakes/camera_double.h"
#include "tests/fakes/camera_users.h"
#include "tests/fakes/cloud_double.h"
#include "tests/support/rigs/cloud_requester.h"
#include "tests/support/rigs/subject_keys.h"
#include "tests/support/temp_dir.h"

namespace vexo::identitymanager::testing_rig {

// The &, =, +, % and spaces all mean something in a query or form body, so a caller that skips
// encoding sends a different password and fails to log in.
inline const std::string kInitial = "Initial pass&=+% 1";

// Masks off the file type, so a regular file's 0100600 reads as 0600. A path that can't be read
// gives 0, the same as a file with no permission bits.
inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A failed read gives a marker text, so a comparison in a test fails with a readable message.
inline std::string Slurp(const std::string& path) {
  auto r = files::ReadFile(path);
  return r ? *r : std::string("<missing>");
}

// The value of one series of the process-wide metrics (0 when absent).
inline double MetricValue(const std::string& series) {
  std::string out;
  metrics::DefaultRegistry().WritePrometheus(out, false);
  // The trailing space stops a series from matching a longer one that begins with its name; the
  // value starts right after it.
  size_t at = out.find(series + " ");
  if (at == std::string::npos) return 0;
  return std::stod(out.substr(at + series.size() + 1));
}

inline std::string Base64(const std::string& s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Adding to i instead of subtracting from the unsigned size keeps strings shorter than two bytes
  // from wrapping around. The uint8_t casts keep bytes above 0x7F from sign-extending into their
  // neighbours' bits.
  for (; i + 2 < s.size(); i += 3) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  // One byte left over gives two characters and two pads ("M" becomes "TQ=="); two bytes give
  // three and one pad ("Ma" becomes "TWE=").
  if (i + 1 == s.size()) {
    uint32_t v = uint8_t(s[i]) << 16;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == s.size()) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// SetUp starts the doubles but no manager: a test first scripts passwords, the device id or files
// on flash, then calls Build. From there the manager talks to the cloud double through registry_
// and to the camera double through device_.
class Rig : public ::testing::Test {
 protected:
  void SetUp() override {
    flash_ = tmp_.path();

    ASSERT_TRUE(cam_.Start());
    users_.AddAccount("root", kInitial);
    users_.AddSSHUser("root", kInitial);
    ASSERT_TRUE(cloud_.Start());
    // OpenSSL takes its default CA file from this variable, which is how the cloud double's
    // certificate comes to be accepted. It is process-wide, so TearDown removes it again.
    setenv("SSL_CERT_FILE", cloud_.CAFile().c_str(), 1);
    ServeSecrets();

    camera_.DeviceURL = cam_.URL();

    // Signs nothing: the token names its subject so the cloud double can check it.
    registry_ = rigs::CloudRequester(cloud_.URL(), std::make_shared<rigs::SubjectKeys>(), [this] { return DeviceID(); });

    auto [ctx, cancel] = context::WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  void TearDown() override {
    // Cancelling comes first, so that work bound to ctx_ is told to stop before the requester and
    // the manager are released.
    cancel_();
    device_.reset();
    mgr_.reset();
    unsetenv("SSL_CERT_FILE");
  }

  // The manager's options over the camera double and the test's flash folder,
  // with the initial password kInitial.
  UserIdentityManagement::Options Opts() const {
    UserIdentityManagement::Options opts;
    opts.flashLocation = flash_;
    opts.defaultPassword = kInitial;
    opts.camera = camera_;
    return opts;
  }

  // The manager (after a log capture, if any, so its logger writes there) and the
  // camera requester on root's keeper.
  void Build() { Build(Opts()); }
  void Build(UserIdentityManagement::Options opts) {
    // Asks the rig at each call, so a later SetDeviceID reaches a manager that is already built.
    if (!opts.DeviceID) opts.DeviceID = [this] { return DeviceID(); };
    // An unset or default pause shrinks to 20 ms to keep retries quick; any other value a test
    // chose stays.
    if (!opts.saveRetryPause.count() || opts.saveRetryPause == kSaveRetryPause)
      opts.saveRetryPause = std::chrono::milliseconds(20);
    // The requester needs root's keeper, which the manager owns, and the manager needs the
    // requester. So the manager is built first and gets the requester last.
    mgr_ = NewIdentityManagement(ctx_, registry_, std::move(opts));
    auto keeper = mgr_->RootUser->Rotator;
    config::BackendConfig b;
    b.URL = *http::URL::Parse(cam_.URL());
    b.Timeout = std::chrono::seconds(20);
    // The password is fetched from the keeper when the requester asks, not fixed here, so a
    // rotated one can be picked up.
    b.SecretFunc = [keeper](const Context&) -> errors::Result<secrets::UserIdentitySecrets> {
      return keeper->FetchSecrets();
    };
    b.SecretInvalidatorFunc = [keeper](const Context& c) { keeper->InvalidateSecrets(c); };
    device_ = *requester::NewRequester(std::move(b));
    mgr_->SetDeviceRequester(device_);
  }

  // The cloud's secrets service: POST makes the next scripted password (or a
  // numbered one) the kept one; GET answers the kept one (404 when none).
  void ServeSecrets() {
    cloud_.On("POST", fakes::cloud_paths::kSecrets, [this](http::ResponseWriter& w, http::Request& req) {
      // mu_ stays held through on_generate_, so that hook must not call Kept, NextPassword,
      // DeviceID or the other locking helpers: it would deadlock. It runs after the new password
      // is kept but before the answer goes out.
      std::lock_guard lk(mu_);
      const std::string user = req.url.Query().Get("user");
      // Fails before anything is consumed, so a scripted password is still there for the next
      // attempt.
      if (secrets_status_ != 200) return fakes::WriteAnswer(w, fakes::Answer::Json(R"({"error":"down"})", secrets_status_));
      // serial_ is shared by all users and moves only for unscripted passwords: root may get
      // "root-cloud-1" and the next user's then ends in "-cloud-2".
      std::string pw = next_passwords_.count(user) ? next_passwords_[user] : user + "-cloud-" + std::to_string(++serial_);
      next_passwords_.erase(user);
      kept_[user] = pw;
      if (on_generate_) on_generate_(user);
      nlohmann::json j{{"system_password", pw}, {"encryption_passphrase", "unused words"}};
      fakes::WriteAnswer(w, fakes::Answer::Json(j.dump()));
    });
    cloud_.On("GET", fakes::cloud_paths::kSecrets, [this](http::ResponseWriter& w, http::Request& req) {
      std::lock_guard lk(mu_);
      const std::string user = req.url.Query().Get("user");
      // While secrets_status_ isn't 200, this answers 404 whatever the status set, unlike the
      // POST, which passes it on.
      if (secrets_status_ != 200 || !kept_.count(user)) {
        return fakes::WriteAnswer(w, fakes::Answer::Json(R"({"error":"no secrets"})", 404));
      }
      fakes::WriteAnswer(w, fakes::Answer::Json(nlohmann::json{{"system_password", kept_[user]}}.dump()));
    });
  }

  std::string DeviceID() {
    std::lock_guard lk(mu_);
    return device_id_;
  }
  void SetDeviceID(std::string id) {
    std::lock_guard lk(mu_);
    device_id_ = std::move(id);
  }
  void NextPassword(const std::string& user, const std::string& pw) {
    std::lock_guard lk(mu_);
    next_passwords_[user] = pw;
  }
  // Plants a password as if made earlier, without a POST, so on_generate_ doesn't run.
  void KeepInCloud(const std::string& user, const std::string& pw) {
    std::lock_guard lk(mu_);
    kept_[user] = pw;
  }
  std::string Kept(const std::string& user) {
    std::lock_guard lk(mu_);
    return kept_.count(user) ? kept_[user] : "";
  }

  std::string UserDir(const std::string& user) { return flash_ + "/velmora/secrets/" + user; }
  std::string PasswordFile(const std::string& user) { return UserDir(user) + "/password.txt"; }
  std::string Checkpoint(const std::string& user) { return UserDir(user) + "/last_updated"; }
  // A failed ASSERT here leaves only this helper; the calling test carries on.
  void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(files::WriteFileAtomic(path, text, mode));
  }

  // Any error counts as a refusal, so false can also mean that the camera didn't answer.
  bool CameraAccepts(const std::string& user, const std::string& pw) {
    return static_cast<bool>(TestPassword(Context::Background(), camera_, user, pw, false));
  }

  // Members are destroyed in reverse order, so the folder outlasts everything declared below it,
  // and users_ must follow the cam_ it is built on.
  support::TempDir tmp_{"vexo-users"};
  std::string flash_;
  fakes::CameraDouble cam_;
  fakes::CameraUsers users_{cam_};
  fakes::CloudDouble cloud_;
  CameraAccess camera_;
  std::shared_ptr<devicerequester::Requester> registry_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<UserIdentityManagement> mgr_;
  std::shared_ptr<requester::Requester> device_;

  // Shared between the test's thread and the cloud double's handlers; secrets_status_ is atomic,
  // so it can be changed without the lock.
  std::mutex mu_;
  std::string device_id_ = "dev-4711";
  std::map<std::string, std::string> next_passwords_;
  std::map<std::string, std::string> kept_;
  std::function<void(const std::string&)> on_generate_;
  std::atomic<int> secrets_status_{200};
  int serial_ = 0;
};

}  // namespace vexo::identitymanager::testing_rig
