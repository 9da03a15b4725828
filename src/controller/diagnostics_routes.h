// The diagnostics routes of the local status API: each runs one check with the
// request's context and answers {"data": ..., "status": summary} as JSON.
//
//   POST /api/v1/diagnostics/dns       name lookups of the cloud hosts
//   POST /api/v1/diagnostics/ping      the camera's ping of those hosts
//   POST /api/v1/diagnostics/secrets   the stored device-user passwords
//   POST /api/v1/diagnostics/download  the diagnostics package download
//
// No handler reads the request body; each writes exactly one answer. The local
// router registers them (each for POST, also under the package prefix) behind
// its rate limit and cross-origin header.
#pragma once

#include <memory>

#include "lib/platform/http/http.h"
#include "src/infrastructure/diagnostics/diagnostics.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/jobmonitor/job_monitor.h"

namespace vexo::controller {

class DeviceDiagnosticsController {
 public:
  // The checks' inputs from the configuration.
  DeviceDiagnosticsController(std::shared_ptr<devicerequester::Requester> requester,
                              infrastructure_diagnostics::Options options);

  void dnsHandler(http::ResponseWriter& w, http::Request& req) const;
  void pingHandler(http::ResponseWriter& w, http::Request& req) const;
  void secretsHandler(http::ResponseWriter& w, http::Request& req) const;
  void acapDownloadTestHandler(http::ResponseWriter& w, http::Request& req) const;

 private:
  std::shared_ptr<devicerequester::Requester> requester;
  // A job registry of its own; no handler reads it yet.
  std::shared_ptr<jobmonitor::Broker> jobTracker;
  infrastructure_diagnostics::Options options_;
};

// The four handlers, bound to one controller.
struct DiagnosticsHandlers {
  http::Handler dns;
  http::Handler ping;
  http::Handler secrets;
  http::Handler download;
};
DiagnosticsHandlers NewDiagnosticsHandlers(std::shared_ptr<const DeviceDiagnosticsController> c);

// Puts the four handlers into a router's mount record (any record with the
// handler fields dns, ping, secrets and download).
template <class Mount>
void MountDiagnostics(Mount& m, std::shared_ptr<const DeviceDiagnosticsController> c) {
  DiagnosticsHandlers h = NewDiagnosticsHandlers(std::move(c));
  m.dns = std::move(h.dns);
  m.ping = std::move(h.ping);
  m.secrets = std::move(h.secrets);
  m.download = std::move(h.download);
}

}  // namespace vexo::controller
