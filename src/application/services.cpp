// The local status server, the cloud tunnel server, the channel health job and
// Shutdown. Shutdown runs on the main task; the tunnel close and the diagnostics
// close run in two tasks of one task group.
#include <set>

#include "lib/platform/format/format.h"
#include "lib/platform/http/http.h"
#include "lib/platform/taskgroup/taskgroup.h"
#include "src/application/application.h"
#include "src/infrastructure/config/channel/channel.h"
#include "src/infrastructure/config/config.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/interface/identity/identity.h"
#include "src/logger/logger.h"

namespace vexo::application {

Result<void> Application::startPublicUIApi() {
  const config::Config& cfg = config::Get();
  bool httpOn = true;
  bool httpsOn = false;
  if (cfg.EnableHTTPSSupport) {
    httpOn = cfg.PublicHTTPEnabled;
    httpsOn = cfg.PublicHTTPSEnabled;
    if (httpOn && httpsOn && parts_.camera.CameraWebServerIsHTTPSOnly()) {
      logger::Info("camera web server is HTTPS-only; disabling vexo plain-HTTP listener",
                   {logger::String("address", cfg.PublicAddress)});
      httpOn = false;
    }
  }
  LocalServerConfig sc;
  sc.ListenAddr = cfg.PublicAddress;
  sc.HTTPSListenAddr = cfg.PublicHTTPSAddress;
  sc.HTTPEnabled = httpOn;
  sc.HTTPSEnabled = httpsOn;
  sc.TLSCertPath = cfg.PublicTLSCertPath;
  sc.TLSKeyPath = cfg.PublicTLSKeyPath;
  sc.FlashRoot = cfg.FlashLocation;
  sc.onboarding = onboarding_;
  sc.Req = deviceRequester_;
  sc.BasicDeviceInfo = basicDeviceInfo_;
  sc.JobBroker = jobBroker_;
  auto server = parts_.local.StartServer(sc);
  if (!server) return errors::Fail(Errorf("error creating server: %v", server.error()));
  publicServer_ = *server;
  return errors::Ok();
}

void Application::startRhpServer(const Online& o) {
  const std::string host = o.urls->RhpURL() + http::PathClean("/api/v3/vexo/" + o.claims->ID);
  auto tokenFunc = [tokens = o.tokens]() -> Result<std::string> { return tokens->GenerateJWT(Context::Background()); };
  http::Handler routes = parts_.online.TunnelRoutes(o, *o.orchestrator);
  std::shared_ptr<TunnelServer> server;
  {
    std::lock_guard lk(privateServerMu_);
    privateServer_ = std::make_shared<TunnelServer>(
        parts_.online.NewTunnelServer(host, std::move(tokenFunc), std::move(routes)));
    server = privateServer_;
  }
  server->Start([ctx = ctx_](Error err) {
    // Close ends the loop with "server is closed"; that is no failure to start.
    if (err && !ctx.Done()) logger::Error("failed to start rhp server", {logger::Err(err)});
  });
}

void Application::startHealthCheck(const Online& o, const dms::K3KChannels& channels) {
  const std::vector<std::string> ids = channels.AllChannelIDs();
  if (ids.empty()) {
    logger::Error("health check exiting, no channels found");
    return;
  }
  std::vector<std::string> channelIDs;
  std::vector<std::string> rules;
  for (const std::string& id : ids) {
    auto [rec, found] = channel::RecordingConfigStore.GetByDMSChannel(id);
    if (found) {
      channelIDs.push_back(id);
      rules.push_back(rec.RecordingRuleName);
      continue;
    }
    std::vector<std::string> available;
    if (auto all = channel::RecordingConfigStore.GetAll()) {
      for (const auto& [internal, _] : *all) available.push_back(internal);
    }
    logger::Warn("no recording rule found for DMS channel, skipping",
                 {logger::String("dms_channel_id", id), logger::Strings("available_internal_ids", available),
                  logger::Int("recording_configs_count", static_cast<int64_t>(available.size()))});
  }
  if (channelIDs.empty()) {
    logger::Error("health check exiting, no valid channel configs");
    return;
  }
  parts_.online.StartHealthJob(o, channelIDs, rules);
}

void Application::fatalExit(const std::string& msg, const Error& err) {
  if (opts_.fatal) {
    opts_.fatal(msg, err);
    return;
  }
  logger::Fatal(msg, {logger::Err(err)});
}

void Application::shutdown(const Context& ctx, LocalServer& server) {
  if (auto r = server.Shutdown(ctx); !r) {
    if (opts_.fatal) {
      opts_.fatal("failed to shutdown server", r.error());
      return;
    }
    logger::Fatal("failed to shutdown server",
                  {logger::String("address", server.ListeningAddress()), logger::Err(r.error())});
  }
}

void Application::Shutdown() {
  // 1. Every task bound to the application context ends at its next look at it.
  if (cancelFunc_) cancelFunc_();
  // 2. One deadline for the steps below together.
  auto [deadline, release] = context::WithTimeout(Context::Background(), opts_.shutdownTimeout);
  // 3. The local status server first.
  if (publicServer_) shutdown(deadline, *publicServer_);
  // 4. The cloud tunnel server and the diagnostics manager, in parallel.
  Error failed;
  {
    taskgroup::TaskGroup g(deadline);
    std::shared_ptr<TunnelServer> tunnel;
    {
      std::lock_guard lk(privateServerMu_);
      tunnel = privateServer_;
    }
    if (tunnel) {
      g.Go([tunnel](const Context& c) -> Result<void> {
        if (auto r = tunnel->Close(c); !r) return errors::Fail(Errorf("failed to close private server: %w", r.error()));
        return errors::Ok();
      });
    }
    auto diagnostics = diagnostics_;
    if (diagnostics) g.Go([diagnostics](const Context& c) { return diagnostics->Close(c); });
    failed = errors::ErrOf(g.Wait());
  }
  // 5. A failed close ends the process.
  if (failed) fatalExit("failed to shutdown one of the private rhp servers", failed);
  // 6. Release the deadline.
  release();
}

}  // namespace vexo::application
