/*
 * Runs NewAxisPasswordManager against a fake D-Bus service to check how a reply is split, what a
 * failed call turns into, and which inputs never reach the bus. SetUp gives each test its own
 * started bus and an open connection; a test scripts the bus first and builds the manager
 * afterwards, because the outcome is already settled when the factory returns.
 */
#include "lib/camlib/secret/password/password.h"

#include <gtest/gtest.h>

#include "tests/fakes/dbus/dbus_double.h"

namespace vexo::password {
namespace {

class PasswordManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.Start());
    auto c = dbus::Connection::Open(bus_.Address());
    ASSERT_TRUE(c) << c.error().What();
    conn_ = *c;
  }
  fakes::DbusDouble bus_;
  // Declared after bus_ so that it is destroyed first, while the fake bus still exists.
  std::shared_ptr<dbus::Connection> conn_;
};

TEST_F(PasswordManagerTest, SplitsTheReplyIntoUserAndPassword) {
  bus_.SetReply("vexo-user-7:pa ss&=+%word");
  auto m = NewAxisPasswordManager("vexo-user", true, conn_);
  ASSERT_TRUE(m) << m.error().What();
  // The user comes from the reply, not from the name that was asked for; the two differ here to
  // tell them apart.
  EXPECT_EQ(m->User(), "vexo-user-7");
  EXPECT_EQ(m->Password(), "pa ss&=+%word");
  EXPECT_EQ(bus_.Calls(), std::vector<std::string>{"vexo-user"});
}

TEST_F(PasswordManagerTest, FailuresAreErrorsWhenStrictAndEmptyCredentialsOtherwise) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string strict_error;
  };
  const std::string secret = "s3cr3t-in-reply";
  std::vector<Case> cases = {
      {"two colons", [&] { bus_.SetReply("user:" + secret + ":x"); }, "invalid format: expected 'user:password'"},
      {"no colon", [&] { bus_.SetReply(secret); }, "invalid format: expected 'user:password'"},
      {"error reply", [&] { bus_.SetError("com.axis.Error.Failed", "nope"); },
       "error invoking D-Bus method: com.axis.Error.Failed: nope"},
      {"no reply", [&] { bus_.SetSilent(); }, "error invoking D-Bus method: context deadline exceeded"},
  };
  Options opts;
  opts.timeout = std::chrono::milliseconds(300);
  for (const auto& c : cases) {
    c.script();
    auto strict = NewAxisPasswordManager("vexo-user", true, conn_, opts);
    ASSERT_FALSE(strict) << c.name;
    EXPECT_EQ(strict.error().What(), c.strict_error) << c.name;
    // Two of the scripted replies contain the secret, so the format error must not quote the
    // reply.
    EXPECT_EQ(strict.error().What().find(secret), std::string::npos) << c.name;
    auto lax = NewAxisPasswordManager("vexo-user", false, conn_, opts);
    ASSERT_TRUE(lax) << c.name;
    EXPECT_FALSE(lax->HasUser()) << c.name;
    EXPECT_EQ(lax->Password(), "") << c.name;
  }
}

TEST_F(PasswordManagerTest, NoNameAsksNothingAndNoConnectionIsAnError) {
  // An empty name succeeds even with strict set and no connection, so the name has to be looked at
  // before the connection.
  auto none = NewAxisPasswordManager("", true, nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->HasUser());
  EXPECT_TRUE(bus_.Calls().empty());
  for (bool strict : {true, false}) {
    // Leniency covers failed calls only; a null connection is an error for both values of strict.
    auto m = NewAxisPasswordManager("vexo-user", strict, nullptr);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().What(), "missing dbus connection");
  }
}

}  // namespace
}  // namespace vexo::password
