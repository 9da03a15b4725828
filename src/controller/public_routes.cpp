/*
 * Builds the router for local requests, with the small handlers behind it. PublicRoutes registers
 * the table through a local build function; answers come from the status controller, from handlers
 * passed in the options, or from a 503 where an optional one is absent. One token bucket is shared
 * by all rate-limited paths. With HTTPS support the table is built twice, once to serve and once
 * so the not-found handler can tell a wrong method from an unknown path. Unmatched paths outside
 * /api/ then go to the page handler, which picks a file or the index and leaves byte ranges to
 * ServeFile.
 */
#include "src/controller/public_routes.h"

#include <algorithm>
#include <charconv>

#include "lib/httpx/httpx.h"
#include "lib/platform/format/format.h"
#include "src/controller/device_status_controller.h"
#include "src/logger/logger.h"
#include "src/metrics/registry.h"
#include "src/storage/storage.h"
#include "src/util/rate_limit.h"
#include "src/util/write_message.h"

namespace vexo::controller {

namespace {

void Unavailable(http::ResponseWriter& w, http::Request&) {
  // ordered_json keeps insertion order, so "data" comes out ahead of "status".
  nlohmann::ordered_json body;
  body["data"] = nlohmann::ordered_json::object();
  body["status"] = "Unavailable";
  httpx::RespondJSON(w, 503, body);
}

// The choice is made once, while the routes are being built, so a handler that is empty then keeps
// answering 503 for the life of that router.
http::Handler OrUnavailable(const http::Handler& h) { return h ? h : http::Handler(Unavailable); }

void Metrics(http::ResponseWriter& w, http::Request&) {
  std::string out;
  metrics::DefaultRegistry().WritePrometheus(out);
  w.WriteHeader(200);
  (void)w.Write(out);
}

http::Handler AdjustPermissions(storage::FlashPermissions p) {
  // p is held by value because the handler outlives the options it was read from.
  return [p = std::move(p)](http::ResponseWriter& w, http::Request&) {
    // The cause goes to the log alone; the client gets a bare 500.
    if (auto r = storage::AdjustFlashPermissions(p.Root, p.PrivateFiles); !r) {
      logger::Error("failed to adjust storage permissions", {logger::Err(r.error())});
      w.WriteHeader(500);
      return;
    }
    w.WriteHeader(200);
  };
}

void NoLogLevel(http::ResponseWriter& w, http::Request&) {
  util::WriteMessage(w, 503, "log level changes are not available");
}

// rfind with position 0 can only match at the start, so this is a prefix test: "11.8" is refused,
// while "12.0" and "1.11.2" pass. An unknown (empty) version counts as not allowed.
bool LogRoutesAllowed(const RouteOptions& o) {
  return o.enableStatusPageLogs && !o.firmwareVersion.empty() && o.firmwareVersion.rfind("11.", 0) != 0;
}

// The extension is everything from the last dot, lowercased, so "Logo.PNG" looks up ".png". A name
// without a dot gives an empty key, which is not in the table and ends as
// application/octet-stream, as does an unlisted extension.
std::string ContentType(std::string_view path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : std::string(path.substr(dot));
  // The parameter is unsigned char because tolower is undefined for most negative values, which a
  // plain char can hold.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".svg", "image/svg+xml"},               {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},    {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// One "bytes=a-b" range of a body of length n; nullopt for a form not taken (the
// whole body is served then), {n, n} for an unsatisfiable one.
std::optional<std::pair<size_t, size_t>> ParseRange(std::string_view h, size_t n) {
  constexpr std::string_view kUnit = "bytes=";
  if (h.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  h.remove_prefix(kUnit.size());
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // Succeeds only if the whole of s is a decimal number that fits size_t: from_chars takes no sign
  // or leading space here, and the pointer check rejects trailing text such as "12x".
  auto num = [](std::string_view s, size_t& out) {
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
  };
  size_t a = 0, b = 0;
  std::string_view first = h.substr(0, dash), last = h.substr(dash + 1);
  // With n = 100, "bytes=-30" gives {70, 100}, and "bytes=-500" is cut to b = 100 and gives {0,
  // 100}. Zero bytes, or an empty body, cannot be satisfied.
  if (first.empty()) {  // the last b bytes
    if (!num(last, b)) return std::nullopt;
    if (b == 0 || n == 0) return std::make_pair(n, n);
    b = std::min(b, n);
    return std::make_pair(n - b, n);
  }
  if (!num(first, a)) return std::nullopt;
  // A start at or past the end is unsatisfiable whatever follows the dash, so this comes before
  // last is looked at: with n = 100 even "bytes=100-x" gives {100, 100}.
  if (a >= n) return std::make_pair(n, n);
  if (last.empty()) return std::make_pair(a, n);
  if (!num(last, b) || b < a) return std::nullopt;
  // The header's end is inclusive and the result's is exclusive, hence b + 1. With n = 100,
  // "bytes=10-19" gives {10, 20} and "bytes=90-200" gives {90, 100}.
  return std::make_pair(a, std::min(b + 1, n));
}

// Answers 200 with the whole body, 206 with one part, or 416 when the range misses it; a Range
// header in a form ParseRange does not take is ignored. For 200 and 206, HEAD gets the same status
// and headers but no body.
void ServeFile(http::ResponseWriter& w, const http::Request& req, const std::string& name, const std::string& body) {
  w.Headers().Set("Content-Type", ContentType(name));
  w.Headers().Set("Accept-Ranges", "bytes");
  std::string range = req.header.Get("Range");
  if (!range.empty()) {
    if (auto r = ParseRange(range, body.size())) {
      if (r->first >= r->second) {
        w.Headers().Set("Content-Range", "bytes */" + std::to_string(body.size()));
        http::Error(w, "invalid range: failed to overlap", 416);
        return;
      }
      // Back to an inclusive end: {70, 100} of 100 bytes is sent as "bytes 70-99/100".
      w.Headers().Set("Content-Range", "bytes " + std::to_string(r->first) + "-" + std::to_string(r->second - 1) +
                                           "/" + std::to_string(body.size()));
      w.WriteHeader(206);
      if (req.method != "HEAD") (void)w.Write(std::string_view(body).substr(r->first, r->second - r->first));
      return;
    }
  }
  w.WriteHeader(200);
  if (req.method != "HEAD") (void)w.Write(body);
}

}  // namespace

const SpaFiles& EmbeddedSpa();  // generated from the html folder at build time

http::Middleware EnableCrossOrigin() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& req) {
      // Set before next runs, because next may write the status and headers.
      w.Headers().Set("Access-Control-Allow-Origin", "*");
      next(w, req);
    };
  };
}

http::Handler stripAppPath(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& req) {
    const std::string& path = req.url.path;
    // The prefix must be followed by "/": "/local/vexo_edge_poc/hc" reaches next as "/hc", while
    // "/local/vexo_edge_poc" and "/local/vexo_edge_pocket" pass through untouched.
    if (path.size() > kAppPath.size() && path.compare(0, kAppPath.size(), kAppPath) == 0 &&
        path[kAppPath.size()] == '/') {
      // rest is a copy because path refers to req.url.path, which is moved from below.
      std::string rest = path.substr(kAppPath.size());
      std::string clean = http::CleanRoutePath(rest);
      if (clean != rest) {
        http::URL loc;
        loc.path = std::string(kAppPath) + clean;
        loc.raw_query = req.url.raw_query;
        w.Headers().Set("Location", loc.String());
        w.WriteHeader(301);
        return;
      }
      // In place: a copy would hold the request body twice.
      std::string full = std::move(req.url.path);
      std::string raw = std::move(req.url.raw_path);
      req.url.path = std::move(rest);
      // A raw form would still carry the prefix and disagree with the shortened path, so it stays
      // blank while next runs. Both fields are put back afterwards, so the caller sees the URL it
      // passed in.
      req.url.raw_path.clear();
      next(w, req);
      req.url.path = std::move(full);
      req.url.raw_path = std::move(raw);
      return;
    }
    next(w, req);
  };
}

// Tries the path against the five methods listed, leaving out the request's own; the first match
// settles it. The not-found handler turns true into 405 and false into 404.
bool pathMatchesUnderOtherMethod(const http::Router& router, const http::Request& req) {
  for (std::string_view m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    if (m == req.method) continue;
    if (router.MatchRequest(m, req.url.path).matched) return true;
  }
  return false;
}

http::Handler newSPAHandler(const SpaFiles& files) {
  // Only the address is kept, so the tree must outlive the handler.
  const SpaFiles* tree = &files;
  return [tree](http::ResponseWriter& w, http::Request& req) {
    // The leading "/" makes the path rooted before it is cleaned, and substr(1) then gives a key
    // in the map's form; the root itself becomes an empty name.
    std::string name = http::PathClean("/" + req.url.path).substr(1);
    if (name == "index.html") {
      // The index is served at its directory.
      w.Headers().Set("Location", "./");
      w.WriteHeader(301);
      return;
    }
    auto it = name.empty() ? tree->end() : tree->find(name);
    // Decides between 404 and the index for a name not in the tree. A missing "app.js" gets 404;
    // "settings" has no extension, "v1.2/info" has its dot before the last slash, and "old.html"
    // is a page name, so these three fall through to the index.
    if (!name.empty() && it == tree->end()) {
      auto slash = name.rfind('/');
      auto dot = name.rfind('.');
      bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
      if (hasExt && name.substr(dot) != ".html") {
        http::Error(w, "404 page not found", 404);
        return;
      }
    }
    if (name.empty() || it == tree->end()) {
      auto index = tree->find("index.html");
      if (index == tree->end()) {
        http::Error(w, "404 page not found", 404);
        return;
      }
      ServeFile(w, req, "index.html", index->second);
      return;
    }
    ServeFile(w, req, it->first, it->second);
  };
}

http::Handler Handler::healthCheck() {
  return [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    // The status is already written, so a failed write can only be logged.
    if (auto r = w.Write("OK"); !r) {
      logger::Error("[healthcheck] failed to respond OK to healthcheck request", {logger::Err(r.error())});
    }
  };
}

http::Handler Handler::createCSR(std::shared_ptr<claims::Gatherer> claimCheck,
                                 std::shared_ptr<identity::KeyHandler> keys) {
  // Both pointers are copied into the handler, which keeps the objects alive, and are tested per
  // request: the route exists even without onboarding and then answers 404.
  return [claimCheck, keys](http::ResponseWriter& w, http::Request&) {
    if (!claimCheck || !keys) {
      util::WriteMessage(w, 404, "failed to get device claims: onboarding is not available");
      return;
    }
    auto c = claimCheck->GetLocal();
    if (!c) {
      util::WriteMessage(w, 404, Sprintf("failed to get device claims: %v", c.error()));
      return;
    }
    auto csr = keys->CreateCSR(*c);
    if (!csr) {
      util::WriteMessage(w, 500, Sprintf("failed to generate CSR: %v", csr.error()));
      return;
    }
    util::WriteMessage(w, 200, *csr);
  };
}

http::Router Handler::PublicRoutes(std::shared_ptr<DeviceStatusController> status, const RouteOptions& o) {
  auto bucket = std::make_shared<util::TokenBucket>(o.rateLimit, static_cast<double>(o.rateBurst));
  http::Middleware limit = util::Limit(bucket);
  // Turns a controller method into a handler. The captured status keeps the controller alive as
  // long as a route does, and must not be null once a request arrives.
  auto bind = [status](void (DeviceStatusController::*fn)(http::ResponseWriter&, http::Request&)) -> http::Handler {
    return [status, fn](http::ResponseWriter& w, http::Request& req) { ((*status).*fn)(w, req); };
  };
  auto build = [&](http::Router& r) {
    // Without HTTPS support the limit covers the entire table, /hc included; with it only /api is
    // limited, so health checks and page files use no tokens.
    if (!o.enableHTTPSSupport) r.Use(limit);
    r.Use(EnableCrossOrigin());
    r.Get("/hc", healthCheck());

    http::Router api = r.PathPrefix("/api");
    if (o.enableHTTPSSupport) api.Use(limit);
    http::Router v1 = api.PathPrefix("/v1");
    v1.Get("/metrics", Metrics);
    v1.Get("/csr", createCSR(o.claimCheck, o.deviceKeyHandler));

    http::Router st = v1.PathPrefix("/status");
    st.Get("/system", bind(&DeviceStatusController::deviceInfoHandler));
    st.Get("/hardware", bind(&DeviceStatusController::hardwareInfoHandler));
    st.Get("/network", bind(&DeviceStatusController::networkInfoHandler));
    st.Get("/identity", bind(&DeviceStatusController::identityInfoHandler));
    st.Get("/services", bind(&DeviceStatusController::servicesInfoHandler));
    st.Get("/recordings", bind(&DeviceStatusController::recordingsInfoHandler));
    st.Get("/jobs", bind(&DeviceStatusController::jobsInfoHandler));

    http::Router diag = v1.PathPrefix("/diagnostics");
    diag.Post("/dns", OrUnavailable(o.diagnostics.dns));
    diag.Post("/ping", OrUnavailable(o.diagnostics.ping));
    diag.Post("/secrets", OrUnavailable(o.diagnostics.secrets));
    diag.Post("/download", OrUnavailable(o.diagnostics.download));

    http::Router debug = v1.PathPrefix("/debug");
    debug.Post("/storage/adjust-permissions", AdjustPermissions(o.flashPermissions));
    debug.Post("/loglevel", o.logs.changeLogLevel ? o.logs.changeLogLevel : http::Handler(NoLogLevel));
    // The two routes come as a pair: if one handler is missing or the device does not qualify,
    // neither path is registered.
    if (LogRoutesAllowed(o) && o.logs.getLogs && o.logs.getLogFile) {
      debug.Get("/log-files", o.logs.getLogs);
      debug.Get("/log-files/{target:.+}", o.logs.getLogFile);
    }
  };
  http::Router r;
  build(r);
  if (!o.enableHTTPSSupport) return r;

  const SpaFiles& files = o.spa ? *o.spa : EmbeddedSpa();
  // Without an index the page cannot be served, so the API routes are returned on their own, with
  // no not-found handler installed.
  if (files.find("index.html") == files.end()) {
    logger::Error("failed to initialise SPA handler",
                  {logger::Err(errors::Error::New("open index.html: file does not exist"))});
    return r;
  }
  http::Handler spa = newSPAHandler(files);
  // The method test matches against a second copy of the table: the router
  // holding its own not-found handler that held the router would never be freed.
  http::Router shadow;
  build(shadow);
  r.SetNotFoundHandler([shadow, spa, limit](http::ResponseWriter& w, http::Request& req) {
    // Set ahead of the branch, so API errors and page answers alike carry it.
    w.Headers().Set("Access-Control-Allow-Origin", "*");
    // The trailing slash matters: "/api/v2/x" gets a 404 or 405, while a bare "/api" is handed to
    // the page handler.
    if (req.url.path.rfind("/api/", 0) == 0) {
      http::Handler answer = [&shadow](http::ResponseWriter& w2, http::Request& req2) {
        if (pathMatchesUnderOtherMethod(shadow, req2)) {
          http::Error(w2, "method not allowed", 405);
        } else {
          http::Error(w2, "not found", 404);
        }
      };
      // The wrapper is made per request but the tokens live in the one shared bucket, so unknown
      // API paths draw on the same allowance as the registered ones. answer may refer to shadow
      // because it is called before this handler returns.
      limit(answer)(w, req);
      return;
    }
    spa(w, req);
  });
  return r;
}

}  // namespace vexo::controller
