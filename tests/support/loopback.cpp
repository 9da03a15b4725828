/*
 * Gets tests their loopback ports by asking for port 0 and letting the kernel choose a free one.
 * The HTTP server does this through its address, the held socket through bind.
 */
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vexo::support {

std::unique_ptr<http::Server> StartHttpServer(http::Handler handler, http::ServerOptions o) {
  o.addr = std::string(kLoopback) + ":0";
  o.handler = std::move(handler);
  auto s = std::make_unique<http::Server>(std::move(o));
  auto r = s->Start();
  // EXPECT does not end the test, so the server is returned even when its start failed.
  EXPECT_TRUE(r) << r.error().What();
  return s;
}

HeldSocket::HeldSocket(bool listening) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is 0 until getsockname fills in the one bind took.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listening && ::listen(fd_, 64) != 0) ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Close();
    return;
  }
  port_ = ntohs(a.sin_port);
}

std::string HeldSocket::HostPort() const { return std::string(kLoopback) + ":" + std::to_string(port_); }

void HeldSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close, as from the destructor, do nothing; port_ stays, so HostPort still names
  // the old address.
  fd_ = -1;
}

}  // namespace vexo::support
