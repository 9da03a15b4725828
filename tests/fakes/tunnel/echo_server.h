// A loopback TCP echo service (plain or TLS) standing in for a local port of the
// camera: every byte it reads goes back to the same connection. It runs on a
// thread of its own so that a test's relay and the service never share one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/platform/errors/error.h"

namespace vexo::tunnel {

struct EchoOptions {
  // PEM files; when set the service speaks TLS.
  std::string cert_file;
  std::string key_file;
  // Close a connection once it has echoed this many bytes (0: never).
  size_t close_after = 0;
  // Ends those connections with a reset instead of an orderly close.
  bool reset = false;
};

class EchoServer {
 public:
  static Result<std::unique_ptr<EchoServer>> Start(EchoOptions opt = {});
  ~EchoServer();

  uint16_t Port() const;
  // Connections accepted so far, and those still open.
  int Accepted() const;
  int Open() const;
  // Closes the listener and every connection.
  void Stop();

  struct Impl;

 private:
  explicit EchoServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexo::tunnel
