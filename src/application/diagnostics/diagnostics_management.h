// The diagnostics tunnel of a registered device: a second HTTP-over-WebSocket
// tunnel beside the cloud tunnel whose only routes open and close remote-access
// tunnels. DiagnosticsManagement chooses its addresses and token, first for an
// unclaimed device (the environment follows the registry address) and then for
// a claimed one (the addresses from the cloud), and closes it at shutdown.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"
#include "lib/wstunnel/server/server.h"
#include "src/application/diagnostics/rda_service.h"
#include "src/infrastructure/config/config.h"
#include "src/interface/identity/identity.h"
#include "src/logger/logger.h"

namespace vexo::application_diagnostics {

// The diagnostics and remote-access addresses of one environment ("wss://host").
struct Environment {
  std::string Registry;  // the global-registry address that selects it (empty for production)
  std::string RhpURL;
  std::string RdaURL;
};

struct ManagementOptions {
  std::string GlobalRegistrationURL;
  Environment Preview;
  Environment Integration;
  Environment Production;
  ServiceOptions Service;
  // How the diagnostics tunnel dials (trust store) and its periods.
  std::optional<wstunnel_server::DialerOptions> Dialer;
  wstunnel_server::Periods Timing;
  logger::LoggerPtr Log;  // the global logger when empty

  // The settings of the configuration record.
  static ManagementOptions FromConfig(const config::Config& cfg);
};

// The workers of both device tunnels (the cloud tunnel and the diagnostics
// tunnel): 5 of them, and a request waits 15 s for a free one. The options with
// those two set.
wstunnel_server::Options UseTunnelWorkers(wstunnel_server::Options o);

class DiagnosticsManagement {
 public:
  explicit DiagnosticsManagement(ManagementOptions opt);
  ~DiagnosticsManagement();
  DiagnosticsManagement(const DiagnosticsManagement&) = delete;
  DiagnosticsManagement& operator=(const DiagnosticsManagement&) = delete;

  // Starts the server for a registered, unclaimed device (deviceID is the
  // registration's, empty when it could not be read), once.
  void StartUnclaimedDeviceServer(const std::string& deviceID, std::shared_ptr<identity::KeyHandler> keys,
                                  StatusListenerSource* status);
  // Keeps the running server when the diagnostics address is the same, else
  // replaces it.
  void StartClaimedDeviceServer(const Context& ctx, const std::string& diagnosticsURL, const std::string& rdaURL,
                                const std::string& deviceID, std::shared_ptr<identity::KeyHandler> keys,
                                StatusListenerSource* status);
  // Closes the server and shuts the remote-access tunnels down, at once.
  Result<void> Close(const Context& ctx);
  // The first step of the stop: the server dials no more (a dial in progress
  // ends), nor does one started later; its connection serves on until Close.
  // Short, and never waits for a start or a close in progress.
  void StopRedials();
  // The routes of the diagnostics tunnel, for the current service.
  http::Handler PrivateRoutes();

  std::string CurrentDiagnosticsURL();
  std::shared_ptr<RdaService> Service();

 private:
  void startRhpDiagnosticsServer(const std::string& deviceID, const std::string& diagnosticsURL,
                                 const std::string& rdaURL, std::shared_ptr<identity::KeyHandler> keys,
                                 StatusListenerSource* status);
  Result<void> closeServerLocked(const Context& ctx);

  ManagementOptions opt_;
  logger::LoggerPtr log_;
  std::mutex mu_;
  std::shared_ptr<wstunnel_server::Server> rhpDiagnosticsSrv_;
  // Set before the current server is closed, so its end is not logged as a failure.
  std::shared_ptr<std::atomic<bool>> rhpDiagnosticsClosing_;
  std::string currentDiagnosticsRHPUrl_;
  std::shared_ptr<RdaService> rdaService_;
  // The current server again, for StopRedials, under a lock of its own that is
  // held only to read or replace it.
  std::mutex redialMu_;
  std::shared_ptr<wstunnel_server::Server> redialing_;
  bool redialsStopped_ = false;  // redialMu_
};

// The routes of one service: POST and DELETE "/api/v1/tunnel" behind a panic
// guard; every request, matched or not, gets exactly one answer.
http::Handler Routes(const std::shared_ptr<RdaService>& service);

}  // namespace vexo::application_diagnostics
