/*
 * Builds and runs the agent's local HTTP and HTTPS listeners, which serve the public routes
 * through one shared handler. createServer fills in missing settings, builds the status controller
 * and the router, and makes a listener for each scheme that is enabled and usable; ListenAndServe
 * then starts them and Shutdown stops them. Whether httpServer_ and httpsServer_ are set is the
 * record of what exists, and the address and shutdown methods go by it. A certificate that cannot
 * be prepared does not stop the agent: HTTPS is left out and plain HTTP is switched on if it was
 * off.
 */
#include "src/controller/server.h"

#include "lib/platform/format/format.h"
#include "lib/platform/http/server.h"
#include "src/logger/logger.h"

namespace vexo::controller {

namespace {

// What the local routes take: no route reads more than a log-level change, and
// no client of the status page sends heads anywhere near this.
constexpr uint64_t kMaxBodyBytes = 64 << 10;
// 64 << 10 is 65536 bytes, the same limit as for the body.
constexpr uint32_t kMaxHeaderBytes = 64 << 10;
// Connections held at once; beyond it the longest idle or slowest is closed.
// Handlers keep the server's pool (started on demand), so a few status requests
// waiting on a slow camera do not hold up the health check.
constexpr size_t kMaxConnections = 4096;

std::unique_ptr<http::Server> NewListener(const ServerConfig& c, const std::string& addr, http::Handler handler,
                                          bool tls) {
  http::ServerOptions o;
  o.addr = addr;
  o.handler = std::move(handler);
  // The file paths are set for the TLS listener only; the two listeners are otherwise configured
  // alike, apart from their address.
  if (tls) {
    o.cert_file = c.TLSCertPath;
    o.key_file = c.TLSKeyPath;
  }
  // The head keeps the server's own deadline; the whole request, each write and
  // the idle wait take the configuration's.
  o.read_timeout = c.ReadTimeout;
  o.write_timeout = c.WriteTimeout;
  o.idle_timeout = c.IdleTimeout;
  o.max_header_bytes = kMaxHeaderBytes;
  o.max_body_bytes = kMaxBodyBytes;
  o.max_connections = kMaxConnections;
  // Lines from the HTTP server itself are logged at debug level, so that misbehaving clients do
  // not fill the normal log.
  o.error_log = [](std::string_view line) { logger::Debug("local server", {logger::String("detail", std::string(line))}); };
  return std::make_unique<http::Server>(std::move(o));
}

}  // namespace

// Makes a partly filled configuration usable: afterwards both addresses are non-empty, at least
// one listener is enabled and the timeouts are positive. A zero or negative timeout means the
// default here, so it cannot be used to switch a timeout off.
void ServerConfig::Sanitize() {
  if (ListenAddr.empty()) ListenAddr = ":9000";
  if (HTTPSListenAddr.empty()) HTTPSListenAddr = ":9443";
  if (!HTTPEnabled && !HTTPSEnabled) HTTPEnabled = true;
  if (WriteTimeout <= std::chrono::milliseconds::zero()) WriteTimeout = std::chrono::seconds(30);
  if (ReadTimeout <= std::chrono::milliseconds::zero()) ReadTimeout = std::chrono::seconds(30);
  if (IdleTimeout <= std::chrono::milliseconds::zero()) IdleTimeout = std::chrono::seconds(60);
}

Server::~Server() {
  // Runs whether or not the server was started or already shut down, so Close has to cope with
  // both.
  if (httpServer_) httpServer_->Close();
  if (httpsServer_) httpsServer_->Close();
}

// Works on its own copy of the configuration and opens no listener; ListenAndServe has to follow.
std::unique_ptr<Server> createServer(ServerConfig cfg) {
  cfg.Sanitize();
  std::unique_ptr<Server> s(new Server());
  s->DeviceStatusController_ = std::make_shared<DeviceStatusController>(
      cfg.ClaimCheck, cfg.Req, cfg.BasicDeviceInfo, cfg.JobBroker,
      cfg.StatusSources ? *cfg.StatusSources : status::SystemSources());

  RouteOptions ro;
  ro.enableHTTPSSupport = cfg.EnableHTTPSSupport;
  ro.enableStatusPageLogs = cfg.EnableStatusPageLogs;
  ro.rateLimit = cfg.RateLimit;
  ro.rateBurst = cfg.RateBurst;
  ro.flashPermissions = cfg.FlashPermissions;
  // Without device information the version keeps the default of RouteOptions.
  if (cfg.BasicDeviceInfo) ro.firmwareVersion = cfg.BasicDeviceInfo->Data.propertyList.Version;
  ro.claimCheck = cfg.ClaimCheck;
  ro.deviceKeyHandler = cfg.DeviceKeyHandler;
  ro.diagnostics = cfg.Diagnostics;
  ro.logs = cfg.Logs;
  ro.spa = cfg.Spa;
  s->router_ = Handler().PublicRoutes(s->DeviceStatusController_, ro);
  // The lambda captures a copy of the router, so the handler holds no reference to the Server and
  // can be copied into both listeners.
  http::Router router = s->router_;
  http::Handler handler = stripAppPath([router](http::ResponseWriter& w, http::Request& r) { router.ServeHTTP(w, r); });

  bool httpsReady = false;
  if (cfg.HTTPSEnabled) {
    CertSources src = cfg.CertInputs ? *cfg.CertInputs : SystemCertSources();
    // This must run before the listeners are made, since a failure changes which ones are wanted.
    // With HTTPS alone enabled and a failing certificate, HTTPEnabled becomes true and the agent
    // serves plain HTTP on ListenAddr, which Sanitize has made non-empty.
    if (auto r = EnsureSelfSignedCert(cfg.TLSCertPath, cfg.TLSKeyPath, cfg.FlashRoot, cfg.TLSExtraHostnames, src); !r) {
      logger::Error("failed to bootstrap vexo TLS cert; HTTPS listener disabled", {logger::Err(r.error())});
      if (!cfg.HTTPEnabled) {
        logger::Warn("enabling the plain-HTTP listener so the Status Page stays reachable",
                     {logger::String("address", cfg.ListenAddr)});
        cfg.HTTPEnabled = true;
      }
    } else {
      httpsReady = true;
    }
  }
  if (cfg.HTTPEnabled) s->httpServer_ = NewListener(cfg, cfg.ListenAddr, handler, false);
  if (cfg.HTTPSEnabled && httpsReady) s->httpsServer_ = NewListener(cfg, cfg.HTTPSListenAddr, handler, true);
  // Moved last, because the listeners above still read cfg. The stored copy includes an HTTP
  // fallback made on the way.
  s->serverConfig_ = std::move(cfg);
  return s;
}

errors::Result<std::unique_ptr<Server>> startServer(ServerConfig cfg) {
  auto s = createServer(std::move(cfg));
  // A listener that fails to start is only logged, so a returned server does not prove that a port
  // is open.
  s->ListenAndServe();
  return s;
}

namespace {

// The address a listening line shows: the configured one, except that a port of
// 0 (any free port) shows the port the listener was given, so that whoever
// started the agent learns where it listens.
std::string ShownAddress(const std::string& configured, const http::Server& listener, bool bound) {
  const bool anyPort = configured.size() >= 2 && configured.compare(configured.size() - 2, 2, ":0") == 0;
  if (!anyPort || !bound) return configured;
  const std::string addr = listener.Addr();
  // The last colon is the one before the port, also in an IPv6 address such as "[::]:43121".
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return configured;
  return configured.substr(0, configured.size() - 1) + addr.substr(colon + 1);
}

}  // namespace

void Server::ListenAndServe() {
  if (httpServer_) {
    // Start comes before the log line because the port is known only once the listener is bound.
    // An error here does not keep the HTTPS listener from being tried.
    auto r = httpServer_->Start();
    logger::Info("HTTP server listening",
                 {logger::String("address", ShownAddress(serverConfig_.ListenAddr, *httpServer_, r.has_value()))});
    if (!r) logger::Error("HTTP server listener error", {logger::Err(r.error())});
  }
  if (httpsServer_) {
    auto r = httpsServer_->Start();
    logger::Info("HTTPS server listening",
                 {logger::String("address", ShownAddress(serverConfig_.HTTPSListenAddr, *httpsServer_, r.has_value())),
                  logger::String("cert", serverConfig_.TLSCertPath)});
    if (!r) logger::Error("HTTPS server listener error", {logger::Err(r.error())});
  }
}

// Returns the address, whether it is HTTPS, and whether there is a listener at all. Plain HTTP
// wins when both exist. The address is the configured one, so a port of 0 stays 0; BoundHTTPAddr
// asks the listener instead.
std::tuple<std::string, bool, bool> Server::StatusListenerAddr() const {
  if (httpServer_) return {serverConfig_.ListenAddr, false, true};
  if (httpsServer_) return {serverConfig_.HTTPSListenAddr, true, true};
  return {"", false, false};
}

void Server::SetAuthHandler(std::shared_ptr<identity::Auth> auth) {
  // The routes were built with this same shared controller, so the handler can be set after
  // createServer has returned.
  DeviceStatusController_->SetAuthHandle(std::move(auth));
}

// HTTP alone gives the bare address, such as ":9000"; both give ":9000 (http), :9443 (https)";
// HTTPS alone keeps its "(https)" mark.
std::string Server::ListeningAddress() const {
  if (httpServer_ && !httpsServer_) return serverConfig_.ListenAddr;
  std::string out;
  if (httpServer_) out = serverConfig_.ListenAddr + " (http)";
  if (httpsServer_) out += (out.empty() ? "" : ", ") + serverConfig_.HTTPSListenAddr + " (https)";
  return out.empty() ? "(no listeners)" : out;
}

std::string Server::BoundHTTPAddr() const { return httpServer_ ? httpServer_->Addr() : ""; }
std::string Server::BoundHTTPSAddr() const { return httpsServer_ ? httpsServer_->Addr() : ""; }

// With HTTP alone the listener's error is returned as it is. Otherwise each error is prefixed with
// its listener and they are joined, and HTTPS is shut down even when HTTP failed. Both calls share
// ctx, so a deadline on it covers the two together.
errors::Result<void> Server::Shutdown(const Context& ctx) {
  if (httpServer_ && !httpsServer_) {
    auto r = httpServer_->Shutdown(ctx);
    logger::Info("HTTP server shutdown", {logger::String("address", serverConfig_.ListenAddr)});
    return r;
  }
  std::vector<errors::Error> errs;
  if (httpServer_) {
    if (auto r = httpServer_->Shutdown(ctx); !r) errs.push_back(Errorf("http listener: %w", r.error()));
    logger::Info("HTTP server shutdown", {logger::String("address", serverConfig_.ListenAddr)});
  }
  if (httpsServer_) {
    if (auto r = httpsServer_->Shutdown(ctx); !r) errs.push_back(Errorf("https listener: %w", r.error()));
    logger::Info("HTTPS server shutdown", {logger::String("address", serverConfig_.HTTPSListenAddr)});
  }
  if (errs.empty()) return errors::Ok();
  return errors::Fail(errors::Error::Join(std::move(errs)));
}

}  // namespace vexo::controller
