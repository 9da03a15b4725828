// Threads: the Start and Close calls come from the start-up task and the shutdown
// task (never at once); mu_ guards the fields against the reads of tests and
// PrivateRoutes. Each diagnostics server's connection loop runs on the I/O
// runtime and the shared pool (no thread of its own); closing the server ends it.
#include "src/application/diagnostics/diagnostics_management.h"

#include <atomic>
#include <future>

#include "lib/platform/format/format.h"
#include "lib/platform/http/router.h"
#include "lib/wstunnel/response/response.h"
#include "src/infrastructure/endpoints/endpoints.h"
#include "src/infrastructure/utils/recover.h"

namespace vexo::application_diagnostics {

namespace {

// Answers a request in one call: one frame on the tunnel's writer.
void AnswerOnce(http::ResponseWriter& w, int status, std::string_view body) {
  if (auto tw = response::Convert(w)) {
    (void)(*tw)->FullWrite(status, body);
    return;
  }
  w.WriteHeader(status);
  (void)w.Write(body);
}

// The panic guard of the routes. A route answers only at its very end, so a
// route that throws has sent nothing: the guard's 500 is the one answer.
http::Middleware OneAnswerRecover() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& req) {
      bool threw = false;
      utils::RecoverAndLog("diagnostics route", [&] {
        try {
          next(w, req);
        } catch (...) {
          threw = true;
          throw;
        }
      });
      if (threw) AnswerOnce(w, 500, "Internal Server Error");
    };
  };
}

}  // namespace

wstunnel_server::Options UseTunnelWorkers(wstunnel_server::Options o) {
  o.MaxConcurrentRequests = 5;
  o.RequestBackupTimeout = std::chrono::seconds(15);
  return o;
}

http::Handler Routes(const std::shared_ptr<RdaService>& service) {
  auto router = std::make_shared<http::Router>();
  router->Use(OneAnswerRecover());
  std::weak_ptr<RdaService> weak = service;
  router->Handle("POST", "/api/v1/tunnel", service->wrap([weak](http::Header& h, http::Request& r, const logger::LoggerPtr& l) {
    return weak.lock()->TunnelingHandler(h, r, l);
  }));
  router->Handle("DELETE", "/api/v1/tunnel",
                 service->wrap([weak](http::Header& h, http::Request& r, const logger::LoggerPtr& l) {
                   return weak.lock()->TunnelingDeleteHandler(h, r, l);
                 }));
  router->SetNotFoundHandler([](http::ResponseWriter& w, http::Request&) {
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.Headers().Set("X-Content-Type-Options", "nosniff");
    AnswerOnce(w, 404, "404 page not found\n");
  });
  return [router](http::ResponseWriter& w, http::Request& req) { router->ServeHTTP(w, req); };
}

ManagementOptions ManagementOptions::FromConfig(const config::Config& cfg) {
  ManagementOptions o;
  o.GlobalRegistrationURL = cfg.GlobalRegistrationURL;
  o.Preview = {cfg.DiagnosticsPreviewRegistryURL, cfg.DiagnosticsPreviewRhpURL, cfg.DiagnosticsPreviewRdaURL};
  o.Integration = {cfg.DiagnosticsIntegrationRegistryURL, cfg.DiagnosticsIntegrationRhpURL,
                   cfg.DiagnosticsIntegrationRdaURL};
  o.Production = {"", cfg.DiagnosticsProductionRhpURL, cfg.DiagnosticsProductionRdaURL};
  o.Service.EnableHTTPSSupport = cfg.EnableHTTPSSupport;
  o.Service.EnableRDAV2 = cfg.EnableRDAV2;
  return o;
}

DiagnosticsManagement::DiagnosticsManagement(ManagementOptions opt)
    : opt_(std::move(opt)), log_(opt_.Log ? opt_.Log : logger::Get()) {}

DiagnosticsManagement::~DiagnosticsManagement() { (void)Close(Context::Background()); }

std::string DiagnosticsManagement::CurrentDiagnosticsURL() {
  std::lock_guard l(mu_);
  return currentDiagnosticsRHPUrl_;
}

std::shared_ptr<RdaService> DiagnosticsManagement::Service() {
  std::lock_guard l(mu_);
  return rdaService_;
}

http::Handler DiagnosticsManagement::PrivateRoutes() {
  auto s = Service();
  if (!s) s = RdaService::NewRdaService("", "", nullptr, nullptr, opt_.Service);
  return Routes(s);
}

void DiagnosticsManagement::StartUnclaimedDeviceServer(const std::string& deviceID,
                                                       std::shared_ptr<identity::KeyHandler> keys,
                                                       StatusListenerSource* status) {
  std::lock_guard l(mu_);
  if (rhpDiagnosticsSrv_) return;
  const Environment* env = &opt_.Production;
  if (opt_.GlobalRegistrationURL == opt_.Preview.Registry) {
    env = &opt_.Preview;
  } else if (opt_.GlobalRegistrationURL == opt_.Integration.Registry) {
    env = &opt_.Integration;
  }
  log_->Info("starting unclaimed device diagnostics service");
  startRhpDiagnosticsServer(deviceID, env->RhpURL, env->RdaURL, std::move(keys), status);
}

void DiagnosticsManagement::StartClaimedDeviceServer(const Context& ctx, const std::string& diagnosticsURL,
                                                     const std::string& rdaURL, const std::string& deviceID,
                                                     std::shared_ptr<identity::KeyHandler> keys,
                                                     StatusListenerSource* status) {
  std::lock_guard l(mu_);
  if (rhpDiagnosticsSrv_ && currentDiagnosticsRHPUrl_ == diagnosticsURL) {
    log_->Debug("reusing existing RHP diagnostics server");
    return;
  }
  if (rhpDiagnosticsSrv_) {
    log_->Info("closing existing RHP server for replacement");
    if (auto r = closeServerLocked(ctx); !r) {
      log_->Warn("failed to close existing RHP diagnostics server", {logger::Err(r.error())});
    }
  }
  log_->Info("starting claimed device diagnostics service");
  startRhpDiagnosticsServer(deviceID, diagnosticsURL, rdaURL, std::move(keys), status);
}

void DiagnosticsManagement::startRhpDiagnosticsServer(const std::string& deviceID, const std::string& diagnosticsURL,
                                                      const std::string& rdaURL,
                                                      std::shared_ptr<identity::KeyHandler> keys,
                                                      StatusListenerSource* status) {
  log_->Info("starting RHP diagnostics server",
             {logger::String("deviceID", deviceID), logger::String("url", diagnosticsURL)});
  auto tokenFunc = [keys, deviceID]() -> Result<std::string> {
    if (!keys) return errors::Fail(Error::New("no device key handler"));
    return keys->GenerateJWT(deviceID);
  };
  rdaService_ = RdaService::NewRdaService(rdaURL, diagnosticsURL, tokenFunc, status, opt_.Service);

  // Cleaned, so that without a device id the address ends at "diagnostics".
  const std::string path = http::PathClean(endpoints::DiagnosticsTunnel(deviceID));
  std::string host = diagnosticsURL;
  if (auto u = http::URL::Parse(diagnosticsURL)) {
    host = u->JoinPath({path}).String();
  } else {
    host += path;
  }
  auto srv = std::make_shared<wstunnel_server::Server>(UseTunnelWorkers({
      .RHPHost = host,
      .TokenFunc = tokenFunc,
      .Handler = Routes(rdaService_),
      .Dialer = opt_.Dialer,
      .Log = log_,
      .Timing = opt_.Timing,
  }));
  rhpDiagnosticsSrv_ = srv;
  currentDiagnosticsRHPUrl_ = diagnosticsURL;
  {
    std::lock_guard rl(redialMu_);
    redialing_ = srv;
    // A server opened once the stop has begun never dials.
    if (redialsStopped_) srv->StopRedials();
  }
  auto log = log_;
  auto closing = std::make_shared<std::atomic<bool>>(false);
  rhpDiagnosticsClosing_ = closing;
  // Closing it ends the loop with "server is closed": that is no failure.
  srv->Start([log, closing](Error err) {
    if (closing->load()) {
      log->Debug("RHP diagnostics server closed", {logger::Err(err)});
    } else {
      log->Error("failed to start RHP diagnostics server", {logger::Err(err)});
    }
  });
}

Result<void> DiagnosticsManagement::closeServerLocked(const Context& ctx) {
  // The tunnels of the old service go with it: none is left running untracked.
  auto service = rdaService_;
  auto srv = rhpDiagnosticsSrv_;
  // Both at once: a route holding the service's lock lets go when the server's
  // connection ends.
  std::future<void> tunnels;
  if (service) tunnels = std::async(std::launch::async, [service] { service->closeTunnel(); });
  Result<void> result = errors::Ok();
  if (srv) {
    if (rhpDiagnosticsClosing_) rhpDiagnosticsClosing_->store(true);
    if (auto r = srv->Close(ctx); !r) {
      result = errors::Fail(
          Errorf("[DiagnosticsManagement.Close] failed to close DiagnosticsManagement.rhpDiagnosticsSrv: %w", r.error()));
    }
  }
  if (tunnels.valid()) tunnels.wait();
  return result;
}

void DiagnosticsManagement::StopRedials() {
  std::shared_ptr<wstunnel_server::Server> srv;
  {
    std::lock_guard rl(redialMu_);
    redialsStopped_ = true;
    srv = redialing_;
  }
  if (srv) srv->StopRedials();
}

Result<void> DiagnosticsManagement::Close(const Context& ctx) {
  std::lock_guard l(mu_);
  return closeServerLocked(ctx);
}

}  // namespace vexo::application_diagnostics
