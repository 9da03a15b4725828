/*
 * Checks which credentials the device requester picks, by what two camera doubles receive. The
 * rig's camera stands for the normal address with Digest, a second one for the dynamic-user
 * address with Basic, and a bus double plays the service that hands out the account. A test
 * scripts the bus reply, builds the requester as start-up does and makes one call; the double that
 * logged it, and the scheme used, show the choice. The captured log must never contain a password.
 */
#include "src/application/device_requester.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/rigs/device_users_rig.h"
#include "tests/fakes/dbus/dbus_double.h"

namespace vexo::application {
namespace {

using identitymanager::testing_rig::Base64;
using identitymanager::testing_rig::kInitial;

const std::string kDynUser = "vexo-user-0042";
// Holds a space and characters with a meaning in URLs and forms, to show that the password arrives
// unchanged. It has no colon, since the bus reply separates user and password with one.
const std::string kDynPassword = "dyn &=+% pass";

class DeviceRequesterTest : public identitymanager::testing_rig::Rig {
 protected:
  void SetUp() override {
    Rig::SetUp();
    users_.AddAccount("k3kadmin", kInitial);
    users_.AddAccount("k3ksystem", kInitial);
    // Root's password as kept on disk, which the fallback relies on.
    WriteFile(PasswordFile("root"), kInitial);
    ASSERT_TRUE(dynamic_.Start());
    dynamic_.AddBasicUser(kDynUser, kDynPassword);
    dynamic_.On("GET", "axis-cgi/pwdgrp.cgi", fakes::Answer::Text("root=\"root\""));
    dynamic_.On("GET", "axis-cgi/param.cgi", fakes::Answer::Text("ok"));
    cam_.On("GET", "axis-cgi/param.cgi", fakes::Answer::Text("ok"));
    camera_.DynamicUserURL = *http::URL::Parse(dynamic_.URL());

    ASSERT_TRUE(bus_.Start());
    // Copied into a string before setenv runs, since the pointer from getenv may not survive a
    // change of the variable. The flag tells a variable that was unset from one that was empty, so
    // TearDown can restore either.
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (old) saved_bus_ = old;
    had_bus_ = old != nullptr;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.Address().c_str(), 1);
  }
  void TearDown() override {
    if (had_bus_) setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_bus_.c_str(), 1);
    else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    Rig::TearDown();
  }

  // The device requester as start-up makes it, and one authenticated camera call.
  std::shared_ptr<requester::Requester> MakeAndCall() {
    Build();
    DeviceRequesterOptions opts;
    opts.camera = camera_;
    // Short, because the case with a silent bus waits for all of it.
    opts.credentialsTimeout = std::chrono::milliseconds(300);
    auto r = NewDeviceRequester(mgr_->RootUser, opts);
    EXPECT_TRUE(r) << r.error().What();
    if (!r) return nullptr;
    // Cleared after construction, so the probe of the service account does not count as a call.
    cam_.Log().Clear();
    dynamic_.Log().Clear();
    auto reply = (*r)->Request(Context::Background(), "GET", (*r)->URL({"axis-cgi/param.cgi"}), std::nullopt,
                               devicerequester::Target::Text([](std::string_view) {}));
    EXPECT_FALSE(reply.Err) << reply.Err.What();
    return *r;
  }

  // Two entries are expected for one call: the request refused with 401 and its repeat with a
  // Digest answer as root. Nothing may have reached the dynamic address.
  void ExpectAccountBased(const std::shared_ptr<requester::Requester>& r) {
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->IsDynamicCreds());
    EXPECT_EQ(dynamic_.Log().Count("GET", "/axis-cgi/param.cgi"), 0u);
    auto calls = cam_.Log().Find("GET", "/axis-cgi/param.cgi");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].status, 401);
    EXPECT_EQ(calls[1].auth_scheme, "digest");
    EXPECT_EQ(calls[1].user, "root");
  }

  // Looks for the plain passwords and also for the Base64 form of each pair, which is how a logged
  // Basic header would give them away.
  void ExpectNoCredentialIn(const std::string& text) {
    for (const auto& s : {kDynPassword, kInitial, Base64(kDynUser + ":" + kDynPassword), Base64("root:" + kInitial),
                          kDynUser + ":" + kDynPassword}) {
      EXPECT_EQ(text.find(s), std::string::npos) << s << " in:\n" << text;
    }
  }

  fakes::CameraDouble dynamic_;
  fakes::DbusDouble bus_;
  std::string saved_bus_;
  bool had_bus_ = false;
};

TEST_F(DeviceRequesterTest, WorkingServiceAccountSendsBasicToTheDynamicAddress) {
  bus_.SetReply(kDynUser + ":" + kDynPassword);
  logger::Capture capture;
  auto r = MakeAndCall();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->IsDynamicCreds());
  // The bus is asked once, and for the general account name; the camera answers with the actual
  // user.
  EXPECT_EQ(bus_.Calls(), std::vector<std::string>{"vexo-user"});
  auto calls = dynamic_.Log().Find("GET", "/axis-cgi/param.cgi");
  ASSERT_EQ(calls.size(), 1u);  // no Digest challenge first
  EXPECT_EQ(calls[0].auth_scheme, "basic");
  EXPECT_EQ(calls[0].user, kDynUser);
  EXPECT_EQ(cam_.Log().Size(), 0u);
  // The camera's probe of the pair at start was Basic too, and a 401 keeps the pair.
  dynamic_.On("GET", "axis-cgi/denied.cgi", fakes::Answer::Text("no", 401));
  (void)r->Request(Context::Background(), "GET", r->URL({"axis-cgi/denied.cgi"}), std::nullopt, {});
  // The 401 above must not have replaced the pair, as it is fixed for the life of the process.
  auto peek = r->PeekCredentials(Context::Background());
  EXPECT_EQ(peek.User, kDynUser);
  EXPECT_EQ(peek.Password, kDynPassword);
  EXPECT_TRUE(peek.IsDynamic);
  EXPECT_NE(capture.Text().find("main device requester created"), std::string::npos);
  EXPECT_NE(capture.Text().find("\"isDynamicCreds\": true"), std::string::npos) << capture.Text();
  ExpectNoCredentialIn(capture.Text());
}

// Each case spoils the service account in a different way, from the bus address to the password.
// The call must still succeed as root, with a log line that names the reason.
TEST_F(DeviceRequesterTest, EveryServiceAccountProblemFallsBackToRootsCredentials) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {"two colons", [&] { bus_.SetReply(kDynUser + ":" + kDynPassword + ":x"); },
       "not using dynamic user yet, using file-based credentials instead"},
      {"error reply", [&] { bus_.SetError("com.axis.HTTPConf1.Error.Failed", "no account"); },
       "not using dynamic user yet, using file-based credentials instead"},
      {"no reply", [&] { bus_.SetSilent(); }, "not using dynamic user yet, using file-based credentials instead"},
      {"rejected by the camera", [&] { bus_.SetReply(kDynUser + ":not-" + kDynPassword); },
       "dynamic user credentials is invalid, falling back to account-based credentials"},
      {"no bus", [&] { setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vexo-bus", 1); },
       "failed to connect to system bus, will use account-based credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs before the requester is built, since the choice between the accounts is made once,
    // during construction.
    c.script();
    logger::Capture capture;
    auto r = MakeAndCall();
    ExpectAccountBased(r);
    EXPECT_NE(capture.Text().find(c.log_line), std::string::npos) << capture.Text();
    EXPECT_NE(capture.Text().find("\"isDynamicCreds\": false"), std::string::npos) << capture.Text();
    ExpectNoCredentialIn(capture.Text());
    // A 401 sends root's keeper back to its checks.
    users_.AddAccount("root", "rotated elsewhere");
    // The camera and the cloud now agree on a password that the keeper does not hold yet.
    KeepInCloud("root", "rotated elsewhere");
    // This call still goes out with the old password and fails. The 401 makes the keeper check
    // again, so the next call succeeds with the new one.
    auto reply = r->Request(Context::Background(), "GET", r->URL({"axis-cgi/param.cgi"}), std::nullopt, {});
    EXPECT_EQ(reply.Status, 401);
    reply = r->Request(Context::Background(), "GET", r->URL({"axis-cgi/param.cgi"}), std::nullopt,
                       devicerequester::Target::Text([](std::string_view) {}));
    EXPECT_FALSE(reply.Err) << reply.Err.What();
    // Puts back the password and the bus address for the next case; the "no bus" script changed
    // the latter.
    users_.AddAccount("root", kInitial);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.Address().c_str(), 1);
  }
}

TEST_F(DeviceRequesterTest, MalformedDeviceURLFailsBothConstructors) {
  Build();
  DeviceRequesterOptions opts;
  opts.camera = camera_;
  // The bracket of the IPv6 address is never closed, so the URL cannot be parsed.
  opts.camera.DeviceURL = "http://[::1";
  auto r = NewDeviceRequester(mgr_->RootUser, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What().rfind("failed to parse device URL: ", 0), 0u) << r.error().What();
  auto n = NewDeviceRequesterNoAuth(opts.camera);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().What().rfind("failed to parse device URL: ", 0), 0u);
}

TEST_F(DeviceRequesterTest, NoAuthRequesterSendsNoCredentials) {
  // Open access means the double answers without a challenge, so a single request is expected
  // below.
  cam_.On("GET", "axis-cgi/open.cgi", fakes::Answer::Text("open"), fakes::CameraDouble::Access::Open);
  auto r = NewDeviceRequesterNoAuth(camera_);
  ASSERT_TRUE(r) << r.error().What();
  auto reply = (*r)->Request(Context::Background(), "GET", (*r)->URL({"axis-cgi/open.cgi"}), std::nullopt,
                             devicerequester::Target::Text([](std::string_view) {}));
  EXPECT_FALSE(reply.Err) << reply.Err.What();
  auto calls = cam_.Log().Find("GET", "/axis-cgi/open.cgi");
  ASSERT_EQ(calls.size(), 1u);
  // The header must be missing altogether, not merely ignored by the camera.
  EXPECT_FALSE(calls[0].header.Has("Authorization"));
}

}  // namespace
}  // namespace vexo::application
