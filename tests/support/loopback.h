// Loopback endpoints for tests and doubles: a held port, and an HTTP server of
// the platform library started on 127.0.0.1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/platform/http/server.h"

namespace vexo::support {

// The one address every test endpoint listens on.
inline constexpr const char* kLoopback = "127.0.0.1";

// A TCP socket on 127.0.0.1 and a port of its own, held until Close or the end of
// its scope, so that no one else can take the port meanwhile. Listening, it is a
// silent peer: the kernel completes connections and nothing ever answers. Not
// listening, a connection to it is refused.
class HeldSocket {
 public:
  explicit HeldSocket(bool listening);
  ~HeldSocket() { Close(); }
  HeldSocket(const HeldSocket&) = delete;
  HeldSocket& operator=(const HeldSocket&) = delete;

  // False when the socket could not be made (the test should fail then).
  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string HostPort() const;
  // Closes the socket; connections still waiting to be accepted are reset, so a
  // call waiting on one ends too.
  void Close();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// An http::Server on 127.0.0.1 and a free port (o.addr and o.handler are set
// here), started. A start that fails fails the calling test.
std::unique_ptr<http::Server> StartHttpServer(http::Handler handler, http::ServerOptions o = {});

}  // namespace vexo::support
