/*
 * One acceptor thread hands each connection to a thread of its own, which reads a request head,
 * looks the path up in the added packages and writes the scripted answer. The waits on sockets
 * last at most a tick at a time, so that the threads notice stopping_ soon after Stop sets it. mu_
 * guards the packages, the request counts and the list of connection threads; the byte total is
 * atomic.
 */
#include "tests/fakes/framed_package_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>

namespace vexo::fakes {

namespace {

// Longest single wait on a socket before stopping_ is looked at again.
constexpr auto kFramedTick = std::chrono::milliseconds(100);
constexpr auto kFramedHeadLimit = std::chrono::seconds(10);
constexpr auto kFramedStallLimit = std::chrono::seconds(60);

// Waits one tick for fd to be readable; false when it was not.
bool ReadableWithinTick(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(kFramedTick.count())) > 0;
}

}  // namespace

FramedPackageServer::~FramedPackageServer() { Stop(); }

errors::Result<void> FramedPackageServer::Start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return errors::Fail(errors::Error::New("socket failed"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads it back for URL().
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return errors::Fail(errors::Error::New("bind or listen failed"));
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
  return errors::Ok();
}

void FramedPackageServer::Stop() {
  stopping_ = true;
  // The acceptor goes first: once it has ended, nobody adds to connections_ and the swap below
  // gets every thread.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lk(mu_);
    // The threads are joined outside the lock because Serve takes mu_ itself; joining while
    // holding it would deadlock.
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

std::string FramedPackageServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FramedPackageServer::Add(const std::string& path, Package p) {
  std::lock_guard lk(mu_);
  packages_[path] = std::move(p);
}

size_t FramedPackageServer::Count(const std::string& method, const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = counts_.find(method + " " + path);
  return it == counts_.end() ? 0 : it->second;
}

void FramedPackageServer::Accept() {
  while (!stopping_) {
    if (!ReadableWithinTick(listen_fd_)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Sends give up after a tick, so that a client that stops reading never holds Stop.
    timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(kFramedTick).count())};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    std::lock_guard lk(mu_);
    connections_.emplace_back([this, fd] {
      Serve(fd);
      ::close(fd);
    });
  }
}

bool FramedPackageServer::SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    if (stopping_) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    // EAGAIN here is the send timeout running out, not a failure: the loop checks stopping_ and
    // tries the rest again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void FramedPackageServer::HoldSilent(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kFramedStallLimit;
  char buf[512];
  while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
    // Whatever the client sends is read and dropped; only end of stream or an error counts as
    // leaving.
    if (ReadableWithinTick(fd) && ::recv(fd, buf, sizeof(buf), 0) <= 0) return;  // the client left
  }
}

void FramedPackageServer::Serve(int fd) {
  std::string head;
  const auto deadline = std::chrono::steady_clock::now() + kFramedHeadLimit;
  while (head.find("\r\n\r\n") == std::string::npos) {
    // A head that is too slow or too large is dropped without an answer, and it is not counted
    // either.
    if (stopping_ || std::chrono::steady_clock::now() >= deadline || head.size() > 64 * 1024) return;
    if (!ReadableWithinTick(fd)) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  // Only the request line matters. The path is taken as sent, query included, and must equal the
  // one given to Add.
  std::istringstream line(head.substr(0, head.find("\r\n")));
  std::string method, path;
  line >> method >> path;

  std::optional<Package> found;
  {
    std::lock_guard lk(mu_);
    // Counted before the lookup, so requests that end in a 404 are included.
    ++counts_[method + " " + path];
    // The package is copied so that the lock is not held during a long body, and a later Add does
    // not change an answer under way.
    if (auto it = packages_.find(path); it != packages_.end()) found = it->second;
  }
  if (!found || (method != "GET" && method != "HEAD")) {
    SendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const Package& p = *found;
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
  if (method == "HEAD") {
    if (!p.head_length.empty()) out += "Content-Length: " + p.head_length + "\r\n";
    SendAll(fd, out + "\r\n");
    return;
  }
  if (p.framing == Framing::Chunked) out += "Transfer-Encoding: chunked\r\n";
  // The announced length is sent as given and never compared with body, which is how an answer can
  // promise more or less than it delivers.
  if (p.framing == Framing::Length) out += "Content-Length: " + p.get_length + "\r\n";
  if (!SendAll(fd, out + "\r\n")) return;

  // The piece size is clamped to 1..32768, so a piece of 0 still makes progress. A body of 70000
  // with the default piece goes out as 32768, 32768 and 4464 bytes.
  const std::string piece(static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(p.piece, 32 * 1024))), 'x');
  for (uint64_t sent = 0; sent < p.body;) {
    if (sent > 0 && p.pause.count() > 0) std::this_thread::sleep_for(p.pause);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), p.body - sent));
    std::string_view data(piece.data(), n);
    char size_line[32];
    // A chunk starts with its size in hex: 32768 bytes are announced as "8000".
    std::snprintf(size_line, sizeof(size_line), "%zx\r\n", n);
    bool ok = p.framing == Framing::Chunked
                  ? SendAll(fd, size_line) && SendAll(fd, data) && SendAll(fd, "\r\n")
                  : SendAll(fd, data);
    if (!ok) return;
    sent += n;
    // Adds body bytes only, without chunk framing, and only once the whole piece was written.
    sent_ += n;
  }
  // Stalling comes before the closing chunk, so a chunked answer stays unfinished for the client.
  if (p.stall) return HoldSilent(fd);
  if (p.framing == Framing::Chunked) SendAll(fd, "0\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
}

}  // namespace vexo::fakes
