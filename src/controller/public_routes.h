// The local router: the health check, metrics, the certificate request, the status
// and diagnostics routes, the debug routes and, with HTTPS support, the web status
// page for every other path; the rate limit and the cross-origin header in front.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/platform/http/http.h"
#include "lib/platform/http/router.h"
#include "src/interface/claims/claims.h"
#include "src/interface/identity/identity.h"
#include "src/storage/storage.h"

namespace vexo::controller {

class DeviceStatusController;

// The package's path prefix under which the camera's web server forwards requests.
inline constexpr std::string_view kAppPath = "/local/vexo_edge_poc";

// The diagnostics handlers. An empty one answers 503 {"data": {}, "status":
// "Unavailable"} until its check is built.
struct DiagnosticsRoutes {
  http::Handler dns;       // POST /api/v1/diagnostics/dns
  http::Handler ping;      // POST /api/v1/diagnostics/ping
  http::Handler secrets;   // POST /api/v1/diagnostics/secrets
  http::Handler download;  // POST /api/v1/diagnostics/download
};

// The log-level and log-file handlers. An empty changeLogLevel answers 503
// {"message": "log level changes are not available"}; the log-file routes are
// only registered when their handlers are given and the device allows them.
struct LogRoutes {
  http::Handler changeLogLevel;  // POST /api/v1/debug/loglevel
  http::Handler getLogs;         // GET /api/v1/debug/log-files
  http::Handler getLogFile;      // GET /api/v1/debug/log-files/{target:.+}
};

// The embedded web page: path (without leading "/") to content.
using SpaFiles = std::map<std::string, std::string, std::less<>>;
// The page built into the program (the html folder, or the placeholder page).
const SpaFiles& EmbeddedSpa();

struct RouteOptions {
  bool enableHTTPSSupport = false;
  bool enableStatusPageLogs = false;
  double rateLimit = 10;
  int rateBurst = 20;
  std::string firmwareVersion;  // the log routes' condition
  storage::FlashPermissions flashPermissions = storage::LegacyFlashPermissions();  // the permission reset's walk
  std::shared_ptr<claims::Gatherer> claimCheck;
  std::shared_ptr<identity::KeyHandler> deviceKeyHandler;
  DiagnosticsRoutes diagnostics;
  LogRoutes logs;
  // The web page; EmbeddedSpa() when null.
  const SpaFiles* spa = nullptr;
};

class Handler {
 public:
  http::Router PublicRoutes(std::shared_ptr<DeviceStatusController> status, const RouteOptions& opts);
  static http::Handler healthCheck();
  static http::Handler createCSR(std::shared_ptr<claims::Gatherer> claimCheck,
                                 std::shared_ptr<identity::KeyHandler> keys);
};

// Sets "Access-Control-Allow-Origin: *" and runs next; no preflight of its own.
http::Middleware EnableCrossOrigin();
// Serves requests under the package prefix as if it were absent. A path under the
// prefix that is not in clean form is redirected to its clean form with the prefix
// kept, so a client behind the camera's proxy stays under it.
http::Handler stripAppPath(http::Handler next);
// The web page's handler over an embedded file tree.
http::Handler newSPAHandler(const SpaFiles& files);
// Whether the path is registered under another method.
bool pathMatchesUnderOtherMethod(const http::Router& router, const http::Request& req);

}  // namespace vexo::controller
