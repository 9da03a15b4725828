#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vexo::support {

uint16_t UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (fd >= 0) ::close(fd);
  EXPECT_TRUE(bound) << "no free loopback port";
  return bound ? ntohs(a.sin_port) : 0;
}

std::unique_ptr<http::Server> StartHttpServer(http::Handler handler, http::ServerOptions o) {
  o.addr = std::string(kLoopback) + ":0";
  o.handler = std::move(handler);
  auto s = std::make_unique<http::Server>(std::move(o));
  auto r = s->Start();
  EXPECT_TRUE(r) << r.error().What();
  return s;
}

}  // namespace vexo::support
