/*
 * Serves a plain-HTTP health check and manages the listener behind it. Start wraps the handler
 * from Routes in a server and keeps it in http_ only if the listener came up, so the shutdown and
 * address methods test http_ before using it. A request first passes the handler that strips the
 * package prefix, then reaches the router.
 */
#include "src/application/local_server.h"

#include "lib/platform/format/format.h"
#include "lib/platform/http/router.h"
#include "lib/platform/http/server.h"
#include "src/logger/logger.h"

namespace vexo::application {

namespace {

constexpr std::string_view kAppPath = "/local/vexo_edge_poc";

// The returned handler captures the router's shared_ptr, which keeps the routes alive after this
// function returns.
http::Handler Routes() {
  auto router = std::make_shared<http::Router>();
  router->Get("/hc", [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    if (auto r = w.Write("OK"); !r) {
      logger::Error("[healthcheck] failed to respond OK to healthcheck request", {logger::Err(r.error())});
    }
  });
  // The package prefix: "/local/vexo_edge_poc/hc" reaches "/hc".
  return [router](http::ResponseWriter& w, http::Request& req) {
    const std::string& path = req.url.path;
    // The prefix is 20 characters long and must be followed by a slash: "/local/vexo_edge_poc/hc"
    // is routed as "/hc", while "/local/vexo_edge_pocket" and the bare prefix go to the router
    // unchanged.
    if (path.size() > kAppPath.size() && path.compare(0, kAppPath.size(), kAppPath) == 0 &&
        path[kAppPath.size()] == '/') {
      // In place: a copy would hold the request body twice.
      std::string full = std::move(req.url.path);
      std::string raw = std::move(req.url.raw_path);
      req.url.path = full.substr(kAppPath.size());
      // The raw path belongs to the unstripped path, so it is emptied while the router runs; both
      // are put back afterwards.
      req.url.raw_path.clear();
      router->ServeHTTP(w, req);
      req.url.path = std::move(full);
      req.url.raw_path = std::move(raw);
      return;
    }
    router->ServeHTTP(w, req);
  };
}

}  // namespace

BasicLocalServer::BasicLocalServer(const LocalServerConfig& cfg) : cfg_(cfg) {}
BasicLocalServer::~BasicLocalServer() = default;

Result<void> BasicLocalServer::Start() {
  http::ServerOptions o;
  o.addr = cfg_.ListenAddr;
  o.handler = Routes();
  // The server's defaults bound every phase of a connection, the connection table
  // and the memory of buffered bodies; the local routes answer quickly.
  o.read_header_timeout = std::chrono::seconds(5);
  o.read_timeout = std::chrono::seconds(10);
  o.write_timeout = std::chrono::seconds(10);
  o.idle_timeout = std::chrono::seconds(60);
  http_ = std::make_unique<http::Server>(std::move(o));
  if (auto r = http_->Start(); !r) {
    // With the failed server dropped, Shutdown succeeds as a no-op and the address reads "(no
    // listeners)".
    http_.reset();
    return errors::Fail(Errorf("http listener: %w", r.error()));
  }
  return errors::Ok();
}

Result<void> BasicLocalServer::Shutdown(const Context& ctx) {
  if (!http_) return errors::Ok();
  if (auto r = http_->Shutdown(ctx); !r) return errors::Fail(Errorf("http listener: %w", r.error()));
  return errors::Ok();
}

std::string BasicLocalServer::ListeningAddress() const {
  if (!http_) return "(no listeners)";
  return cfg_.ListenAddr + " (http)";
}

std::tuple<std::string, bool, bool> BasicLocalServer::StatusListenerAddr() const {
  if (!http_) return {"", false, false};
  return {cfg_.ListenAddr, false, true};
}

void BasicLocalServer::SetAuthHandle(std::shared_ptr<identity::Auth> auth) {
  std::lock_guard lk(mu_);
  auth_ = std::move(auth);
}

}  // namespace vexo::application
