// The remote-access service behind the diagnostics tunnel: its two routes open
// (POST "/api/v1/tunnel") and close (DELETE) remote-access tunnels to local ports,
// and it tracks at most one main tunnel (an RDA or proxy tunnel) and the status
// tunnel that goes with an RDA tunnel. Each tunnel leaves its slot by identity:
// a tunnel that ends empties exactly the slot that still holds it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"
#include "src/application/diagnostics/tunnel.h"
#include "src/logger/logger.h"

namespace vexo::application_diagnostics {

// Where the agent's own status page listens.
class StatusListenerSource {
 public:
  virtual ~StatusListenerSource() = default;
  // The listen address (":9000"), whether it speaks TLS, and whether there is a
  // listener at all.
  virtual std::tuple<std::string, bool, bool> StatusListenerAddr() const = 0;
};

struct ServiceOptions {
  bool EnableHTTPSSupport = false;  // ENABLE_HTTPS_SUPPORT: the status tunnel follows the status listener
  bool EnableRDAV2 = false;         // ENABLE_RDA_V2: proxy tunnels
  TunnelOptions Tunnel;
  // The status tunnel's local port without HTTPS support.
  int StatusPort = 9000;
  // The unit of a request's "timeout" (seconds; tests make it smaller).
  Clock::duration TimeoutUnit = std::chrono::seconds(1);
  logger::LoggerPtr Log;  // "DiagnosticsRDA" under the global logger when empty
};

// The body of POST "/api/v1/tunnel".
struct tunnelReq {
  int64_t Port = 0;     // "port"
  int64_t Timeout = 0;  // "timeout", in seconds
  bool useTLS = false;  // status tunnels only
};

// The link of a proxy tunnel: its proxy path, and for the camera's web ports
// (80, 443) the status page's path after it.
std::string ProxyLink(const std::string& proxyURL, int devicePort);
// How many time-out units a tunnel asked for with "timeout" stays open: that
// many, or 1800 when it is below 1.
int64_t TunnelTimeoutUnits(int64_t timeout);

// A route body: fills the answer's headers and returns its status and body.
using handlerFunc = std::function<std::pair<int, std::string>(http::Header&, http::Request&, const logger::LoggerPtr&)>;

class RdaService : public std::enable_shared_from_this<RdaService> {
 public:
  using TokenFunc = std::function<Result<std::string>()>;

  static std::shared_ptr<RdaService> NewRdaService(std::string rdaURL, std::string rhpURL, TokenFunc tokenFunc,
                                                   StatusListenerSource* statusListener, ServiceOptions opt = {});

  // The route bodies.
  std::pair<int, std::string> TunnelingHandler(http::Header& h, http::Request& req, const logger::LoggerPtr& log);
  std::pair<int, std::string> TunnelingDeleteHandler(http::Header& h, http::Request& req,
                                                     const logger::LoggerPtr& log);
  // The answer adapter: one answer per request, as one frame on the tunnel.
  http::Handler wrap(handlerFunc body);

  // Signals shutdown to the tunnels of both slots and empties them (they close
  // through their watchers).
  void closeTunnel();

  // What the slots hold now.
  std::shared_ptr<Tunnel> MainTunnel();
  std::shared_ptr<Tunnel> StatusTunnel();

 private:
  RdaService() = default;
  std::pair<int, std::string> openProxyTunnelLocked(const Context& ctx, http::Header& h, const tunnelReq& req,
                                                    const std::string& local,
                                                    const std::string& client, const logger::LoggerPtr& log);
  Result<std::shared_ptr<Tunnel>> spawnLocalhostTunnel(const tunnelReq& req, const std::string& local,
                                                       const std::function<Result<void>(Tunnel&)>& open);
  void clearTunnel(const std::shared_ptr<Tunnel>& t);
  void shutdownTunnelsLocked();
  std::string rdaLink(const http::URL& rda);
  Result<std::pair<int, bool>> vexoStatusListener();

  logger::LoggerPtr log_;
  std::string rdaURL_;
  std::string rhpURL_;
  TokenFunc tokenFunc_;
  StatusListenerSource* statusListener_ = nullptr;
  ServiceOptions opt_;
  // Held by a route for all its work, so routes act one at a time.
  std::mutex mut_;
  // Guards the two slots; held only briefly, also by watchers on the runtime.
  std::mutex slots_;
  std::shared_ptr<Tunnel> tunnel_;
  std::shared_ptr<Tunnel> tunnelStatus_;
};

// "localhost:<port>".
std::string tunnelKey(int64_t port);
// The port of a listen address (":9000", "0.0.0.0:9443").
Result<int> portFromAddress(const std::string& addr);
// Decodes the POST body (keys matched without regard to case, a later
// key wins, null leaves a field alone, a non-integer number is an error).
Result<tunnelReq> DecodeTunnelReq(std::string_view body);

}  // namespace vexo::application_diagnostics
