// The device users as start-up builds them: the key-signed registry requester,
// the device id of the registration file, the device requester on root, and a
// whole rotation of every user against the camera and registry doubles.
#include "src/application/device_users.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "lib/platform/task/task.h"
#include "src/application/onboarding/global_registry.h"
#include "tests/support/rigs/device_users_rig.h"
#include "src/infrastructure/persistent/identity/key_handler.h"
#include "src/infrastructure/persistent/registration/registration.h"
#include "tests/fakes/cloud_registry.h"

namespace vexo::application {
namespace {

using identitymanager::testing_rig::Base64;
using lifecycle::DeviceUsers;
using identitymanager::testing_rig::kInitial;
using identitymanager::testing_rig::MetricValue;
using identitymanager::testing_rig::Slurp;

class DeviceUsersTest : public identitymanager::testing_rig::Rig {
 protected:
  void SetUp() override {
    Rig::SetUp();
    registryOpts_ = onboarding::RegistryOptions::FromConfig(config::Defaults());
    registryOpts_.GlobalRegistrationURL = cloud_.URL();
    registryOpts_.FlashLocation = flash_;
    // The device's key, registered with the registry double, and its id on flash.
    const std::string dir = onboarding::RegistrationDirectory(flash_);
    auto keys = persistent_identity::CreateKeyHandler(dir, registryOpts_.PrivateKeyFilename, "");
    ASSERT_TRUE(keys);
    ASSERT_TRUE((*keys)->Load());
    ASSERT_TRUE(registry_.SetRegisteredKey(*(*keys)->PublicPem()));
    ASSERT_TRUE(registration::writeRegistrationFile(dir + "/registration.txt", kID));
    // The secrets service answers only a token of the device key naming the device.
    for (const char* method : {"POST", "GET"}) {
      cloud_.Mount(method, fakes::cloud_paths::kSecrets, [this](http::ResponseWriter& w, http::Request& req) {
        if (!registry_.VerifyToken(req, req.path_vars["device_id"])) {
          return fakes::WriteAnswer(w, fakes::Answer::Json(R"({"error":"bad token"})", 401));
        }
        const std::string user = req.url.Query().Get("user");
        std::lock_guard lk(mu_);
        if (req.method == "POST") kept_[user] = user + " n3w&=+% " + std::to_string(++serial_);
        if (!kept_.count(user)) return fakes::WriteAnswer(w, fakes::Answer::Json(R"({"error":"none"})", 404));
        fakes::WriteAnswer(w, fakes::Answer::Json(nlohmann::json{{"system_password", kept_[user]}}.dump()));
      });
    }
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    had_bus_ = old != nullptr;
    if (old) saved_bus_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vexo-test-bus", 1);
  }
  void TearDown() override {
    if (had_bus_) setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_bus_.c_str(), 1);
    else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    Rig::TearDown();
  }

  static constexpr const char* kID = "dev-77";
  fakes::RegistryDouble registry_{cloud_};
  onboarding::RegistryOptions registryOpts_;
  bool had_bus_ = false;
  std::string saved_bus_;
};

TEST_F(DeviceUsersTest, WholeRotationThroughTheStartUpWiring) {
  logger::Capture capture;
  auto gr = onboarding::GlobalRegistrationRequest(registryOpts_, [] { return std::string(kID); });
  ASSERT_TRUE(gr) << gr.error().What();
  identitymanager::UserIdentityManagement::Options opts = Opts();
  opts.DeviceID = identity::DeviceIDSource::Fixed(kID);
  auto made = NewDeviceUsers(ctx_, *gr, std::move(opts));
  ASSERT_TRUE(made) << made.error().What();
  std::shared_ptr<lifecycle::DeviceUsers> users = *made;
  auto camera = users->NewCameraRequester();
  ASSERT_TRUE(camera) << camera.error().What();

  // A fresh camera: only root, with the initial password.
  ASSERT_TRUE(users->SyncUsers());
  ASSERT_TRUE(users_.Get("k3kadmin"));
  ASSERT_TRUE(users_.Get("k3ksystem"));

  // The initial rotation, then the loop's first pass (root and k3ksystem).
  auto once = users->DoOnce(ctx_);
  ASSERT_TRUE(once) << once.error().What();
  users->RunLoop(ctx_);

  for (const std::string user : {"root", "k3kadmin", "k3ksystem"}) {
    SCOPED_TRACE(user);
    const std::string pw = Kept(user);
    ASSERT_FALSE(pw.empty());
    EXPECT_EQ(users_.Password(user), pw);
    EXPECT_EQ(Slurp(PasswordFile(user)), pw);
    EXPECT_TRUE(std::filesystem::exists(Checkpoint(user)));
    EXPECT_TRUE(CameraAccepts(user, pw));
    EXPECT_FALSE(CameraAccepts(user, kInitial));
    EXPECT_EQ(MetricValue(std::string("k3k_secrets_creation_response_status{device_id=\"dev-77\",user=\"") + user +
                          "\",status_code=\"200\"}"),
              1);
  }
  EXPECT_EQ(users_.SSHPassword("root"), Kept("root"));
  EXPECT_EQ(users_.SSHPassword("k3ksystem"), Kept("k3ksystem"));
  EXPECT_FALSE(users_.SSHPassword("k3kadmin"));
  EXPECT_TRUE(registry_.TokenErrors().empty());
  for (const auto& t : registry_.Tokens()) EXPECT_EQ(t.sub, kID);

  // Camera calls keep working with root's new password.
  cam_.On("GET", "axis-cgi/param.cgi", fakes::Answer::Text("ok"));
  auto reply = (*camera)->Request(Context::Background(), "GET", (*camera)->URL({"axis-cgi/param.cgi"}), std::nullopt,
                                  devicerequester::Target::Text([](std::string_view) {}));
  EXPECT_FALSE(reply.Err) << reply.Err.What();

  cancel_();

  // No password, form or Basic encoding of one, or token in any line.
  const std::string text = capture.Text();
  for (const std::string user : {"root", "k3kadmin", "k3ksystem"}) {
    for (const std::string& pw : {Kept(user), kInitial}) {
      EXPECT_EQ(text.find(pw), std::string::npos) << user;
      EXPECT_EQ(text.find(http::QueryEscape(pw)), std::string::npos) << user;
      EXPECT_EQ(text.find(Base64(user + ":" + pw)), std::string::npos) << user;
    }
  }
  EXPECT_EQ(text.find("Bearer "), std::string::npos);
  EXPECT_THAT(text, ::testing::HasSubstr("user password updated"));
}

}  // namespace
}  // namespace vexo::application
