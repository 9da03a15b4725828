#include "lib/platform/dbus/dbus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "tests/fakes/dbus/dbus_double.h"

namespace vexo::dbus {
namespace {

const Method kGetCredentials{"com.axis.HTTPConf1", "/com/axis/HTTPConf1/VAPIXServiceAccounts1",
                             "com.axis.HTTPConf1.VAPIXServiceAccounts1", "GetCredentials"};

class DbusTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.Start()); }
  fakes::DbusDouble bus_;
};

TEST_F(DbusTest, CallAnswersTheReplyTextAndSendsTheArgument) {
  bus_.SetReply("user:pass");
  auto conn = Connection::Open(bus_.Address());
  ASSERT_TRUE(conn) << conn.error().What();
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto r = (*conn)->CallForString(ctx, kGetCredentials, {"vexo-user"});
  cancel();
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, "user:pass");
  EXPECT_EQ(bus_.Calls(), std::vector<std::string>{"vexo-user"});
}

TEST_F(DbusTest, ErrorReplyCarriesNameAndMessage) {
  bus_.SetError("com.axis.HTTPConf1.Error.NoAccount", "no such account");
  auto conn = Connection::Open(bus_.Address());
  ASSERT_TRUE(conn);
  auto r = (*conn)->CallForString(Context::Background(), kGetCredentials, {"x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "com.axis.HTTPConf1.Error.NoAccount: no such account");
}

TEST_F(DbusTest, UnknownServiceIsAnError) {
  auto conn = Connection::Open(bus_.Address());
  ASSERT_TRUE(conn);
  Method m = kGetCredentials;
  m.service = "com.example.Nobody1";
  auto r = (*conn)->CallForString(Context::Background(), m, {"x"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos)
      << r.error().What();
}

TEST_F(DbusTest, SilentServiceEndsWithTheContext) {
  bus_.SetSilent();
  auto conn = Connection::Open(bus_.Address());
  ASSERT_TRUE(conn);
  {
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    auto r = (*conn)->CallForString(ctx, kGetCredentials, {"x"});
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(context::DeadlineExceeded())) << r.error().What();
  }
  {
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancel();
    });
    auto r = (*conn)->CallForString(ctx, kGetCredentials, {"x"});
    t.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(context::Canceled())) << r.error().What();
  }
  // The connection stays usable, and the late calls' replies are not mixed in.
  bus_.SetReply("a:b");
  auto r = (*conn)->CallForString(Context::Background(), kGetCredentials, {"y"});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, "a:b");
}

TEST_F(DbusTest, OpenSystemHonoursTheAddressVariable) {
  bus_.SetReply("u:p");
  const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string saved = old ? old : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.Address().c_str(), 1);
  auto conn = Connection::OpenSystem();
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vexo-test-bus", 1);
  auto missing = Connection::OpenSystem();
  if (old) setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1); else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_TRUE(conn) << conn.error().What();
  auto r = (*conn)->CallForString(Context::Background(), kGetCredentials, {"x"});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, "u:p");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What().rfind("failed to open system bus: ", 0), 0u) << missing.error().What();
}

}  // namespace
}  // namespace vexo::dbus
