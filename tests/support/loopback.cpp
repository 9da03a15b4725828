#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <random>

#include <gtest/gtest.h>

namespace vexo::support {

namespace {

// Whether nothing is bound to 127.0.0.1:port now; port 0 asks the kernel for one
// (then `port` is set to it).
bool Bindable(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  if (bound) port = ntohs(a.sin_port);
  return bound;
}

// The first port of the range the kernel hands out for outgoing connections and
// for listeners on port 0.
uint16_t EphemeralStart() {
  unsigned lo = 32768, hi = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u %u", &lo, &hi) != 2) lo = 32768;
    std::fclose(f);
  }
  return static_cast<uint16_t>(std::clamp(lo, 2048u, 65535u));
}

}  // namespace

uint16_t UnusedPort() {
  // The port is released before its user binds it. A port from the kernel's
  // ephemeral range could be taken in between as the local end of any other
  // test's connection; one below that range is taken only by an explicit bind.
  const uint16_t top = EphemeralStart();
  const uint16_t bottom = top / 2;
  static std::mt19937 gen(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::uniform_int_distribution<int> pick(bottom, top - 1);
  for (int i = 0; i < 200; i++) {
    auto port = static_cast<uint16_t>(pick(gen));
    if (Bindable(port)) return port;
  }
  uint16_t port = 0;
  const bool bound = Bindable(port);
  EXPECT_TRUE(bound) << "no free loopback port";
  return bound ? port : 0;
}

std::unique_ptr<http::Server> StartHttpServer(http::Handler handler, http::ServerOptions o) {
  o.addr = std::string(kLoopback) + ":0";
  o.handler = std::move(handler);
  auto s = std::make_unique<http::Server>(std::move(o));
  auto r = s->Start();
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
  fd_ = -1;
}

}  // namespace vexo::support
