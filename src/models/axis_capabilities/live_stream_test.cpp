#include "src/models/axis_capabilities/live_stream.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "tests/support/loopback.h"

namespace vexo::axis_capabilities {
namespace {

using namespace std::chrono_literals;

// A loopback TCP socket bound to a port of its own, listening or not; closed at
// the end of the test, so no other test can take the port meanwhile.
struct HeldSocket {
  explicit HeldSocket(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
         (!listening || ::listen(fd, 8) == 0);
    socklen_t len = sizeof addr;
    ok = ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port = ntohs(addr.sin_port);
  }
  ~HeldSocket() {
    if (fd >= 0) ::close(fd);
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port); }
  int fd = -1;
  bool ok = false;
  uint16_t port = 0;
};

TEST(VideoManagerLiveStreamRestart, AnyAnswerCountsAndTheRequestIsPlain) {
  for (int status : {200, 500, 404}) {
    std::mutex mu;
    std::string method, path, type, body, auth;
    auto server = support::StartHttpServer([&](http::ResponseWriter& w, http::Request& r) {
      std::lock_guard lk(mu);
      method = r.method;
      path = r.url.path;
      type = r.header.Get("Content-Type");
      auth = r.header.Get("Authorization");
      body = r.body;
      w.WriteHeader(status);
    });
    auto r = VideoManagerLiveStreamRestart(server->Addr())();
    ASSERT_TRUE(r) << status << ": " << r.error().What();
    std::lock_guard lk(mu);
    EXPECT_EQ(method, "POST");
    EXPECT_EQ(path, "/v1/live/stream/restart");
    EXPECT_EQ(type, "application/json");
    EXPECT_EQ(body, "{}");
    EXPECT_EQ(auth, "");
  }
}

TEST(VideoManagerLiveStreamRestart, NoListenerIsTheError) {
  HeldSocket closed(false);
  ASSERT_TRUE(closed.ok);
  EXPECT_FALSE(VideoManagerLiveStreamRestart(closed.HostPort())());
}

TEST(VideoManagerLiveStreamRestart, SilentManagerEndsAtTheBound) {
  HeldSocket silent(true);
  ASSERT_TRUE(silent.ok);
  auto restart = VideoManagerLiveStreamRestart(silent.HostPort(), 200ms);
  auto pending = std::async(std::launch::async, [&] { return restart(); });
  const bool ended = pending.wait_for(20s) == std::future_status::ready;
  if (!ended) ::shutdown(silent.fd, SHUT_RDWR);
  auto r = pending.get();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace vexo::axis_capabilities
