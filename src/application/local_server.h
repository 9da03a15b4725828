// The local status server as far as it is built here: the plain-HTTP listener
// with the health route "/hc" (also under the package prefix
// "/local/vexo_edge_poc"). The status, diagnostics and metrics routes and the
// HTTPS listener belong to the status subsystem and join it when that lands.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "src/application/seams.h"

namespace vexo::http {
class Server;
}

namespace vexo::application {

class BasicLocalServer : public LocalServer {
 public:
  explicit BasicLocalServer(const LocalServerConfig& cfg);
  ~BasicLocalServer() override;

  // Starts the listener and returns once it listens.
  Result<void> Start();
  Result<void> Shutdown(const Context& ctx) override;
  std::string ListeningAddress() const override;
  std::tuple<std::string, bool, bool> StatusListenerAddr() const override;
  void SetAuthHandle(std::shared_ptr<identity::Auth> auth) override;

 private:
  LocalServerConfig cfg_;
  std::unique_ptr<http::Server> http_;
  mutable std::mutex mu_;
  std::shared_ptr<identity::Auth> auth_;
};

}  // namespace vexo::application
