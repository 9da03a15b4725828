// The cloud tunnel as a service of the agent: the tunnel server on the cloud's
// tunnel endpoint, serving the tunnel routes (RHPController::PrivateRoutes) and
// the log-file routes; started once the critical files are checked, closed
// with the diagnostics tunnels at shutdown.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/platform/context/context.h"
#include "src/application/lifecycle/service.h"
#include "src/controller/rhp_controller.h"
#include "src/infrastructure/config/channel/channel.h"

namespace vexo::wstunnel_server {
class Server;
}

namespace vexo::cloud_tunnel {

class CloudTunnelService : public lifecycle::OnlineService {
 public:
  struct Options {
    std::shared_ptr<const channel::ChannelStore> Channels;  // the statistics route's channels
    // The orchestrator that the sync route forces, asked when the service
    // starts (absent: the route answers as for a loop not started).
    std::function<std::shared_ptr<controller::ManualOrchestrator>()> Orchestrator;
  };
  explicit CloudTunnelService(Options o);
  ~CloudTunnelService() override;
  std::string Name() const override { return "cloud tunnel"; }
  Result<void> Start(const lifecycle::Online& o) override;
  Result<void> Stop(const Context& ctx) override;

 private:
  http::Handler routes(const lifecycle::Online& o);

  const Options o_;
  std::mutex mu_;
  std::shared_ptr<wstunnel_server::Server> s_;
  context::Registration stopRedials_;  // mu_
};

}  // namespace vexo::cloud_tunnel
