// A plain-http package server on loopback whose answers are written byte by byte,
// so that it can send what a well-behaved server never does: a body that ends
// only when the connection closes, a chunked or announced body without end, a
// length it never reaches, or a head and then nothing. One request per
// connection; every connection is closed by Stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/errors/error.h"

namespace vexo::fakes {

class FramedPackageServer {
 public:
  enum class Framing {
    Close,    // no length: the body ends when the server closes
    Chunked,  // Transfer-Encoding: chunked
    Length,   // Content-Length: get_length
  };
  struct Package {
    // HEAD's Content-Length; none when empty.
    std::string head_length{};
    Framing framing = Framing::Length;
    std::string get_length{};  // for Framing::Length
    // Body bytes the GET sends (all 'x'); the largest value means without end.
    uint64_t body = std::numeric_limits<uint64_t>::max();
    // After the body: hold the connection open and silent (until the client
    // leaves, Stop or 60 s) instead of ending the answer.
    bool stall = false;
    // The body goes out in pieces of this many bytes, with this pause between
    // (a slow server, or one that drips).
    uint64_t piece = 32 * 1024;
    std::chrono::milliseconds pause{0};
  };

  FramedPackageServer() = default;
  ~FramedPackageServer();
  FramedPackageServer(const FramedPackageServer&) = delete;
  FramedPackageServer& operator=(const FramedPackageServer&) = delete;

  errors::Result<void> Start();
  void Stop();
  // "http://127.0.0.1:port" + path.
  std::string URL(const std::string& path) const;

  void Add(const std::string& path, Package p);
  // Requests answered so far with this method and path.
  size_t Count(const std::string& method, const std::string& path) const;
  // Body bytes sent for GETs so far.
  uint64_t BytesSent() const { return sent_.load(); }

 private:
  void Accept();
  void Serve(int fd);
  bool SendAll(int fd, std::string_view data);
  void HoldSilent(int fd);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> connections_;
  std::map<std::string, Package> packages_;
  std::map<std::string, size_t> counts_;
};

}  // namespace vexo::fakes
