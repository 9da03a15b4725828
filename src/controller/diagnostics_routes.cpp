/*
 * Runs one diagnostic check per request and turns its outcome into a JSON answer. A handler passes
 * the request's context and the stored options to a check, converts the resulting map with Object
 * and sends it through Reply together with a one-line summary. Hosts that fail the DNS or ping
 * check still give a 200, with the failure told in the summary, whereas a failed secrets or
 * download check gives a 500.
 */
#include "src/controller/diagnostics_routes.h"

#include <nlohmann/json.hpp>

#include "lib/httpx/httpx.h"
#include "lib/platform/format/format.h"
#include "lib/platform/logging/json_field.h"
#include "src/logger/logger.h"

namespace vexo::controller {

namespace diag = infrastructure_diagnostics;

namespace {

// A map as a JSON object, keys in ascending order ({} when empty).
nlohmann::ordered_json Object(const diag::Results& m) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  // An ordered_json keeps insertion order, so the ascending keys come from the iteration order of
  // the map.
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// Inserting data before status fixes their order in the body. The HTTP status goes only into the
// response line, not into the JSON.
void Reply(http::ResponseWriter& w, int status, nlohmann::ordered_json data, const std::string& summary) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["data"] = std::move(data);
  body["status"] = summary;
  httpx::RespondJSON(w, status, body);
}

}  // namespace

DeviceDiagnosticsController::DeviceDiagnosticsController(std::shared_ptr<devicerequester::Requester> requester,
                                                         diag::Options options)
    : requester(std::move(requester)),
      jobTracker(std::make_shared<jobmonitor::Broker>()),
      options_(std::move(options)) {}

// Answers 200 even when lookups fail; the summary carries the count. With six hosts and one result
// other than "OK" it reads "1/6 Unavailable".
void DeviceDiagnosticsController::dnsHandler(http::ResponseWriter& w, http::Request& req) const {
  diag::Results results = diag::VelmoraDNSTest(req.ctx, options_);
  size_t failed = 0;
  for (const auto& [host, result] : results) {
    if (result != "OK") ++failed;
  }
  // An empty result map has no failures and so also reads "OK".
  const std::string summary = failed == 0 ? "OK" : Sprintf("%d/%d Unavailable", failed, results.size());
  Reply(w, 200, Object(results), summary);
}

void DeviceDiagnosticsController::pingHandler(http::ResponseWriter& w, http::Request& req) const {
  if (!requester) {
    // Without a camera requester nothing can be pinged; every host is unavailable.
    diag::Results results;
    for (const std::string& host : diag::pingHosts(options_)) results[host] = "no camera requester";
    Reply(w, 200, Object(results), diag::pingStatusFromResponses(results));
    return;
  }
  diag::PingResult r = diag::VapixPingTest(req.ctx, *requester, options_);
  Reply(w, 200, Object(r.results), r.summary);
}

void DeviceDiagnosticsController::secretsHandler(http::ResponseWriter& w, http::Request& req) const {
  // The per-user results are sent on failure too, so the caller can see which entry was refused.
  diag::SecretsResult r = diag::ValidateDeviceSecrets(req.ctx, options_);
  if (r.err) {
    logger::Error("invalid device secrets", {logging::Any("vals", Object(r.results)), logger::Err(r.err)});
    Reply(w, 500, Object(r.results), "Failed");
    return;
  }
  Reply(w, 200, Object(r.results), "OK");
}

void DeviceDiagnosticsController::acapDownloadTestHandler(http::ResponseWriter& w, http::Request& req) const {
  if (auto r = diag::ACAPDownloadTest(req.ctx, options_); !r) {
    logger::Error("ACAP download test failed", {logger::Err(r.error())});
    // On failure data is an empty object, while on success it is the string "OK"; readers must
    // accept both types.
    Reply(w, 500, nlohmann::ordered_json::object(), "Failed");
    return;
  }
  Reply(w, 200, "OK", "OK");
}

// Each lambda holds its own shared_ptr copy, which keeps the controller alive for as long as any
// one handler exists.
DiagnosticsHandlers NewDiagnosticsHandlers(std::shared_ptr<const DeviceDiagnosticsController> c) {
  DiagnosticsHandlers h;
  h.dns = [c](http::ResponseWriter& w, http::Request& req) { c->dnsHandler(w, req); };
  h.ping = [c](http::ResponseWriter& w, http::Request& req) { c->pingHandler(w, req); };
  h.secrets = [c](http::ResponseWriter& w, http::Request& req) { c->secretsHandler(w, req); };
  h.download = [c](http::ResponseWriter& w, http::Request& req) { c->acapDownloadTestHandler(w, req); };
  return h;
}

}  // namespace vexo::controller
