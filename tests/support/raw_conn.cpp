/*
 * Drives a plain blocking TCP socket and gathers all that arrives in got_, which is never emptied.
 * The waiting methods loop over ReadSome, which adds bytes or marks the peer as closed, until
 * their condition or deadline is met. TLSExchange borrows such a connection's descriptor for one
 * request over OpenSSL.
 */
#include "tests/support/raw_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

namespace vexo::support {

RawConn::RawConn(const std::string& addr, bool small_receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (small_receive_buffer) {
    // Set before connect, because the receive window is negotiated as the connection is made.
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return;
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConn::Send(const std::string& s) {
  for (size_t at = 0; at < s.size();) {
    // send may take only part of the data, so the loop goes on from what was taken.
    const ssize_t n = ::send(fd_, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

bool RawConn::ReadSome() {
  pollfd p{fd_, POLLIN, 0};
  // No bytes within 100 ms is not a close; returning lets the caller check its deadline.
  if (::poll(&p, 1, 100) <= 0) return true;
  char buf[16384];
  const ssize_t n = ::read(fd_, buf, sizeof buf);
  // 0 is an orderly close and a negative result an error such as a reset; both count as closed.
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  got_.append(buf, static_cast<size_t>(n));
  return true;
}

// Searches everything read so far, so text from an earlier answer matches at once; to await a
// repeat, use ReadUntilCount.
std::string RawConn::ReadUntil(const std::string& until, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (got_.find(until) == std::string::npos && !closed_ && std::chrono::steady_clock::now() < end) ReadSome();
  return got_;
}

size_t RawConn::ReadUntilCount(const std::string& until, size_t times, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (Count(until) < times && !closed_ && std::chrono::steady_clock::now() < end) ReadSome();
  return Count(until);
}

size_t RawConn::Count(const std::string& what) const {
  size_t n = 0;
  // Matches do not overlap: "aa" occurs twice in "aaaa".
  for (size_t at = got_.find(what); at != std::string::npos; at = got_.find(what, at + what.size())) n++;
  return n;
}

bool RawConn::WaitClosed(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!closed_ && std::chrono::steady_clock::now() < end) ReadSome();
  return closed_;
}

std::string TLSExchange(const std::string& addr, const std::string& request) {
  RawConn c(addr);
  if (!c.Connected()) return "";
  // Bounds each receive, the handshake's included, so the 5 s start anew whenever bytes arrive.
  timeval limit{5, 0};
  ::setsockopt(c.Fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, c.Fd());
  std::string got;
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
    char buf[4096];
    // A close, a time-out and an error all end the loop, and what came before is kept.
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  // SSL_set_fd leaves the descriptor's ownership with c, whose destructor closes it after this.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return got;
}

}  // namespace vexo::support
