/*
 * Runs the bus client end to end over Unix sockets. The fixture's tests talk to a fake bus whose
 * reply, error or silence they choose beforehand, then look at the text that comes back and at how
 * a call ends with its context. The last test brings its own small server, which completes the
 * login and then sends fixed bytes or hangs up, so that opening a connection meets answers no
 * working bus would give.
 */
#include "lib/platform/dbus/dbus.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/fakes/dbus/dbus_double.h"
#include "tests/support/temp_dir.h"

namespace vexo::dbus {
namespace {

// The fields are string views, so they must point at text that outlives every call; string
// literals do.
const Method kGetCredentials{"com.axis.HTTPConf1", "/com/axis/HTTPConf1/VAPIXServiceAccounts1",
                             "com.axis.HTTPConf1.VAPIXServiceAccounts1", "GetCredentials"};

// GoogleTest builds a new fixture object for each test, so a reply or silence set in one test does
// not reach the next.
class DbusTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against a bus that
  // did not start.
  void SetUp() override { ASSERT_TRUE(bus_.Start()); }
  fakes::DbusDouble bus_;
};

TEST_F(DbusTest, CallAnswersTheReplyTextAndSendsTheArgument) {
  bus_.SetReply("user:pass");
  auto conn = Connection::Open(bus_.Address());
  ASSERT_TRUE(conn) << conn.error().What();
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  // The reply and the recorded arguments are both checked below: the first shows the body was
  // read, the second that it was written correctly.
  auto r = (*conn)->CallForString(ctx, kGetCredentials, {"vexo-user"});
  // Comes before the assertions because a failing ASSERT returns from the test at once and would
  // skip it.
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
  // Only the service differs, so the error asserted below comes from the name having no owner, not
  // from a different path or method.
  Method m = kGetCredentials;
  m.service = "com.example.Nobody1";
  auto r = (*conn)->CallForString(Context::Background(), m, {"x"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos)
      << r.error().What();
}

// One connection goes through a timeout, a cancellation and then a normal call. The order matters:
// the last call proves that the two abandoned ones left the stream usable.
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
    // Cancels from another thread while the call is blocked, so the call has to be woken; a
    // context cancelled beforehand would not show that.
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancel();
    });
    auto r = (*conn)->CallForString(ctx, kGetCredentials, {"x"});
    // Joined before any ASSERT can return, since destroying a thread that is still joinable
    // terminates the process.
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
  // Copied because the later setenv calls may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.Address().c_str(), 1);
  auto conn = Connection::OpenSystem();
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vexo-test-bus", 1);
  // The second open must fail although the first used a valid address, which shows that the
  // variable is read on each call.
  auto missing = Connection::OpenSystem();
  // The environment is restored before the first assertion, so a failing one cannot leave the
  // changed address to later tests in this process.
  if (old) setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1); else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_TRUE(conn) << conn.error().What();
  auto r = (*conn)->CallForString(Context::Background(), kGetCredentials, {"x"});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, "u:p");
  ASSERT_FALSE(missing);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(missing.error().What().rfind("failed to open system bus: ", 0), 0u) << missing.error().What();
}

TEST_F(DbusTest, AddressTakesTheFirstAlternativeThatAnswersAndEscapedValues) {
  bus_.SetReply("u:p");
  // "unix:path=/tmp/x,guid=..." with every '/' of the path escaped.
  std::string addr = bus_.Address();
  std::string escaped;
  // Turns "unix:path=/tmp/x" into "unix:path=%2ftmp%2fx"; the client has to decode %2f before it
  // connects.
  for (char c : addr) escaped += c == '/' ? std::string("%2f") : std::string(1, c);
  // The first two alternatives cannot be used (another transport, then a missing socket), so
  // success means that Open went on to the third.
  auto conn = Connection::Open("tcp:host=127.0.0.1,port=1;unix:path=/nonexistent/vexo-bus;" + escaped);
  ASSERT_TRUE(conn) << conn.error().What();
  auto r = (*conn)->CallForString(Context::Background(), kGetCredentials, {"x"});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, "u:p");
}

// A bus that authenticates and then answers with the given bytes.
class RawBus {
 public:
  RawBus(std::string answer) : path_(dir_ / "bus"), answer_(std::move(answer)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    // Started only after bind and listen, so a client may connect as soon as the constructor
    // returns, even before Serve accepts.
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting the listener down wakes a Serve still waiting for a client. The descriptor is closed
  // only after the join, so its number cannot be reused while the thread may still use it.
  ~RawBus() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string Address() const { return "unix:path=" + path_; }

 private:
  void Serve() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return;
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string in;
    char buf[512];
    bool ok_sent = false;
    // Text gathers in one buffer because a line may arrive split over several reads. The client
    // sends BEGIN only once it has seen OK, and binary messages follow it.
    while (in.find("BEGIN\r\n") == std::string::npos) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 10000) != 1) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      // The AUTH line stays in the buffer, so without the flag each later read would send another
      // OK.
      if (!ok_sent && in.find("AUTH EXTERNAL") != std::string::npos && in.find("\r\n") != std::string::npos) {
        const std::string ok = "OK 0123456789abcdef0123456789abcdef\r\n";
        (void)!::write(fd, ok.data(), ok.size());
        ok_sent = true;
      }
    }
    if (!answer_.empty()) {
      (void)!::write(fd, answer_.data(), answer_.size());
      pollfd q{fd, POLLIN | POLLRDHUP, 0};
      ::poll(&q, 1, 10000);  // until the client gives up and closes
    }
    ::close(fd);  // no answer: the bus hangs up
  }

  // Declared before path_, which the constructor derives from it; members are initialised in
  // declaration order.
  support::TempDir dir_;
  std::string path_;
  std::string answer_;
  int listener_ = -1;
  std::thread thread_;
};

TEST(DbusWire, AMalformedOrOversizedAnswerIsAClearErrorNotAWait) {
  struct Case {
    const char* name;
    std::string answer;
    const char* want;
  };
  // A fixed header: byte order, type 2 (reply), flags, version, body length,
  // serial, header fields length.
  const std::string oversized("l\x02\x00\x01\xff\xff\xff\xff\x01\x00\x00\x00\x00\x00\x00\x00", 16);
  const std::string bad_order("X\x02\x00\x01\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00", 16);
  // Header fields that claim a string running past the message's end.
  const std::string bad_field("l\x02\x00\x01\x00\x00\x00\x00\x01\x00\x00\x00\x08\x00\x00\x00"
                              "\x05\x01s\x00\xff\x00\x00\x00",
                              24);
  for (const Case& c : {Case{"oversized", oversized, "oversized"}, Case{"byte order", bad_order, "malformed"},
                        Case{"field", bad_field, "malformed"}, Case{"closed", "", "failed to open bus: failed to "}}) {
    RawBus bus(c.answer);
    auto conn = Connection::Open(bus.Address());
    // Open itself must fail, not a later call: it already reads a message from the bus before it
    // returns.
    ASSERT_FALSE(conn) << c.name;
    EXPECT_NE(conn.error().What().find(c.want), std::string::npos) << c.name << ": " << conn.error().What();
  }
}

}  // namespace
}  // namespace vexo::dbus
