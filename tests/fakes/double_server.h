// The HTTP listener a double runs on: the platform server, started with the
// double's options, its address, and a stop that may be called any number of times.
#pragma once

#include <memory>
#include <string>

#include "lib/platform/errors/error.h"
#include "lib/platform/http/server.h"

namespace vexo::fakes {

class DoubleServer {
 public:
  // Options for a double that takes whole uploads (application packages, large
  // request bodies): 30 s to read a request, bodies up to 1 GiB, and no memory
  // budget, as a test double needs none.
  static http::ServerOptions UploadOptions(std::string addr, http::Handler handler);

  // Starts listening (a running server is closed first).
  errors::Result<void> Start(http::ServerOptions so);
  void Stop();
  // "127.0.0.1:41234"; "" when not started.
  std::string Addr() const;

 private:
  std::unique_ptr<http::Server> server_;
};

}  // namespace vexo::fakes
