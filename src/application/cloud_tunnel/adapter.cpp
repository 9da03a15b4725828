#include "src/application/cloud_tunnel/adapter.h"

#include "lib/platform/format/format.h"
#include "lib/platform/http/http.h"
#include "lib/wstunnel/server/server.h"
#include "src/application/diagnostics/diagnostics_management.h"
#include "src/infrastructure/config/config.h"
#include "src/infrastructure/config/device/device_config.h"
#include "src/infrastructure/endpoints/endpoints.h"
#include "src/infrastructure/recordings/recordings.h"
#include "src/interface/claims/claims.h"
#include "src/interface/identity/identity.h"
#include "src/logger/logger.h"

namespace vexo::cloud_tunnel {

CloudTunnelService::CloudTunnelService(Options o) : o_(std::move(o)) {}

CloudTunnelService::~CloudTunnelService() = default;

Result<void> CloudTunnelService::Start(const lifecycle::Online& o) {
  wstunnel_server::Options so;
  so.RHPHost = o.urls->RhpURL() + http::PathClean(endpoints::CloudTunnel(o.claims->ID));
  // The token is fetched under the application context: a fetch that waits on
  // the network ends with the first step of a shutdown.
  so.TokenFunc = [tokens = o.tokens, ctx = o.ctx]() -> Result<std::string> { return tokens->GenerateJWT(ctx); };
  // The dial's handshake is the tunnel's own request, not the executor's: the
  // tunnel hands its refused token back itself.
  so.TokenRefused = identity::HandBack(o.tokens);
  so.Handler = routes(o);
  so.Log = logger::Get();
  // The capability snapshot never waits behind requests that wait on the camera.
  so.FromMemory = controller::RHPController::AnsweredFromMemory;
  auto s = std::make_shared<wstunnel_server::Server>(application_diagnostics::UseTunnelWorkers(std::move(so)));
  {
    std::lock_guard l(mu_);
    s_ = s;
    // Once the application context ends (a shutdown's first step) it dials no
    // more, long before it closes.
    stopRedials_ = o.ctx.OnCancel([s] { s->StopRedials(); });
  }
  s->Start([ctx = o.ctx](Error err) {
    // Close, which comes after the application context has ended, ends the
    // loop with "server is closed": no failure to start.
    if (err) logger::Error(ctx, "failed to start rhp server", {logger::Err(err)});
  });
  return errors::Ok();
}

Result<void> CloudTunnelService::Stop(const Context& ctx) {
  std::shared_ptr<wstunnel_server::Server> s;
  {
    std::lock_guard l(mu_);
    s = s_;
    stopRedials_.Reset();
  }
  if (!s) return errors::Ok();
  if (auto r = s->Close(ctx); !r) return errors::Fail(Errorf("failed to close private server: %w", r.error()));
  return errors::Ok();
}

http::Handler CloudTunnelService::routes(const lifecycle::Online& o) {
  controller::RHPController::Options ro;
  ro.Requester = o.camera;
  ro.CapManager = o.capabilities;
  ro.Channels = o_.Channels;
  if (o_.Orchestrator) ro.ManifestOrchestrator = o_.Orchestrator();
  ro.OldestRecording = [](const Context& ctx, devicerequester::Requester& req,
                          const std::string& source) -> Result<int64_t> {
    auto r = recordings::GetOldestRecording(ctx, req, source);
    if (!r) return errors::Fail(r.error());
    return r->StartTime;
  };
  http::Router router = controller::RHPController(std::move(ro)).PrivateRoutes();
  return http::Handler([router](http::ResponseWriter& w, http::Request& req) { router.ServeHTTP(w, req); });
}

}  // namespace vexo::cloud_tunnel
