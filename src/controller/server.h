// The local status server: a plain-HTTP and an HTTPS listener (with the
// self-signed certificate) over one router, started before onboarding and shut
// down first.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/controller/device_status_controller.h"
#include "src/controller/public_routes.h"
#include "src/controller/tls_cert.h"
#include "src/infrastructure/status/status.h"
#include "src/infrastructure/utils/device_info.h"
#include "src/interface/claims/claims.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/interface/identity/identity.h"
#include "src/jobmonitor/job_monitor.h"

namespace vexo::http {
class Server;
}

namespace vexo::controller {

struct ServerConfig {
  std::string ListenAddr;       // empty: ":9000"
  std::string HTTPSListenAddr;  // empty: ":9443"
  bool HTTPEnabled = false;
  bool HTTPSEnabled = false;    // neither on: plain HTTP is turned on
  std::string TLSCertPath;
  std::string TLSKeyPath;
  std::vector<std::string> TLSExtraHostnames;
  std::string FlashRoot;
  std::chrono::milliseconds WriteTimeout{0};  // zero or less: 30 s
  std::chrono::milliseconds ReadTimeout{0};   // zero or less: 30 s
  std::chrono::milliseconds IdleTimeout{0};   // zero or less: 60 s
  // What the routes take from the settings.
  bool EnableHTTPSSupport = false;    // ENABLE_HTTPS_SUPPORT: the web page, the limit on /api alone
  bool EnableStatusPageLogs = false;  // ENABLE_STATUS_PAGE_LOGS
  double RateLimit = 10;              // PUBLIC_API_RATE_LIMIT, requests per second
  int RateBurst = 20;                 // PUBLIC_API_RATE_BURST
  // What the permission reset walks (config::Config::FlashPermissions).
  storage::FlashPermissions FlashPermissions = storage::LegacyFlashPermissions();
  // The onboarding coordinator's claim source and key handler.
  std::shared_ptr<claims::Gatherer> ClaimCheck;
  std::shared_ptr<identity::KeyHandler> DeviceKeyHandler;
  std::shared_ptr<devicerequester::Requester> Req;
  std::optional<utils::BasicDeviceInformation> BasicDeviceInfo;
  std::shared_ptr<jobmonitor::Broker> JobBroker;

  // Mount points of handlers built elsewhere (empty ones answer 503).
  DiagnosticsRoutes Diagnostics;
  LogRoutes Logs;
  // Where the status figures and the certificate's inputs come from; the running
  // system's when unset.
  std::optional<status::Sources> StatusSources;
  std::optional<CertSources> CertInputs;
  const SpaFiles* Spa = nullptr;

  void Sanitize();
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts each listener; returns once every one has been started (a listener
  // that cannot bind logs it and ends, the others carry on).
  void ListenAndServe();
  // Plain-HTTP address with use-TLS false when that listener exists, else the
  // HTTPS one with true; ("", false, false) when there is none.
  std::tuple<std::string, bool, bool> StatusListenerAddr() const;
  void SetAuthHandler(std::shared_ptr<identity::Auth> auth);
  // ":9000" alone, or ":9000 (http), :9443 (https)", or "(no listeners)".
  std::string ListeningAddress() const;
  errors::Result<void> Shutdown(const Context& ctx);

  // The addresses actually bound ("" when that listener is absent or not bound).
  std::string BoundHTTPAddr() const;
  std::string BoundHTTPSAddr() const;
  const ServerConfig& Config() const { return serverConfig_; }

 private:
  friend std::unique_ptr<Server> createServer(ServerConfig cfg);
  Server() = default;

  http::Router router_;
  std::unique_ptr<http::Server> httpServer_;
  std::unique_ptr<http::Server> httpsServer_;
  ServerConfig serverConfig_;
  std::shared_ptr<DeviceStatusController> DeviceStatusController_;
};

// Builds the server (never fails): the certificate is made when HTTPS is wanted;
// when that fails HTTPS is left out and plain HTTP forced on.
std::unique_ptr<Server> createServer(ServerConfig cfg);
// createServer, then ListenAndServe.
errors::Result<std::unique_ptr<Server>> startServer(ServerConfig cfg);

}  // namespace vexo::controller
