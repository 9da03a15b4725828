// A package server on loopback (plain or TLS with the test CA): HEAD and GET of
// registered packages whose bytes are generated on the fly (so large packages cost
// no memory), a stall mode that sends part of a package and then nothing, and fixed
// statuses or redirects per path.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/platform/errors/error.h"
#include "tests/fakes/double_server.h"
#include "tests/fakes/scripted.h"
#include "tests/fakes/test_pki.h"

namespace vexo::fakes {

class PackageServer {
 public:
  struct Options {
    std::string addr = "127.0.0.1:0";
    // Serves https with this CA's server certificate when set.
    std::shared_ptr<TestPKI> pki;
  };
  struct Package {
    uint64_t size = 0;
    // After this many body bytes the GET sends nothing more until ReleaseStalls,
    // the client going away, or 30 s.
    uint64_t stall_after = std::numeric_limits<uint64_t>::max();
    // Any status but 200 is answered with a short text body.
    int status = 200;
    // The HEAD answer's Content-Length: the size when unset, none when "".
    std::optional<std::string> head_length{};
    // Answers 302 to this address instead.
    std::string redirect_to{};
  };

  PackageServer();
  explicit PackageServer(Options opts);
  ~PackageServer();

  errors::Result<void> Start();
  void Stop();
  // "http://127.0.0.1:port" or "https://127.0.0.1:port".
  std::string URL() const;
  std::string URL(const std::string& path) const { return URL() + path; }

  void Add(const std::string& path, Package p);
  void ReleaseStalls();
  RequestLog& Log() { return log_; }
  // Body bytes sent for GETs so far.
  uint64_t BytesSent() const;

  // The generated content of a package of this size, and its SHA-256 (hex),
  // computed in pieces.
  static std::string Content(uint64_t size);
  static std::string ContentSHA256(uint64_t size);

 private:
  void Serve(http::ResponseWriter& w, http::Request& req);

  Options opts_;
  DoubleServer server_;
  RequestLog log_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Package> packages_;
  uint64_t released_ = 0;
  uint64_t sent_ = 0;
};

}  // namespace vexo::fakes
