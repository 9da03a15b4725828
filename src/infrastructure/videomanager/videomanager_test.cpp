/*
 * Runs the restart request over real loopback sockets instead of a mocked client. The first test
 * records what a live server receives and then asks a port where nothing listens; the second uses
 * a bare socket that takes connections without answering, so the timeout alone can end the call.
 */
#include "src/infrastructure/videomanager/videomanager.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "tests/support/loopback.h"

namespace vexo::videomanager {
namespace {

using namespace std::chrono_literals;

TEST(RestartLiveStream, AnyAnswerCountsAndTheRequestIsPlain) {
  for (int status : {200, 500, 404}) {
    // Declared before the server, so they outlive it when the iteration ends. The handler may run
    // on another thread, hence the lock on both sides.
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
    const std::string hostPort = server->Addr();
    auto r = RestartLiveStream(Context::Background(), hostPort);
    ASSERT_TRUE(r) << status << ": " << r.error().What();
    std::lock_guard lk(mu);
    EXPECT_EQ(method, "POST");
    EXPECT_EQ(path, "/v1/live/stream/restart");
    EXPECT_EQ(type, "application/json");
    EXPECT_EQ(body, "{}");
    EXPECT_EQ(auth, "");
  }
  // Nothing listening: the failed exchange is the error.
  EXPECT_FALSE(RestartLiveStream(Context::Background(), "127.0.0.1:" + std::to_string(support::UnusedPort())));
}

TEST(RestartLiveStream, SilentManagerEndsAtTheBound) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // No accept follows: the kernel completes the handshake from the backlog, so the client connects
  // and then waits for an answer.
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  // Binding to port 0 let the kernel choose; this reads the port back.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto pending = std::async(std::launch::async, [&] {
    return RestartLiveStream(Context::Background(), "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), 200ms);
  });
  // Closing the socket before get() lets a call that overran its 200ms bound fail, not hang the
  // test.
  const bool ended = pending.wait_for(20s) == std::future_status::ready;
  ::close(fd);
  auto r = pending.get();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace vexo::videomanager
