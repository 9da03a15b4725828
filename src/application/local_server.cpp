#include "src/application/local_server.h"

#include "lib/platform/format/format.h"
#include "lib/platform/http/router.h"
#include "lib/platform/http/server.h"
#include "src/logger/logger.h"

namespace vexo::application {

namespace {

constexpr std::string_view kAppPath = "/local/vexo_edge_poc";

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
    if (path.size() > kAppPath.size() && path.compare(0, kAppPath.size(), kAppPath) == 0 &&
        path[kAppPath.size()] == '/') {
      http::Request copy = req;
      copy.url.path = path.substr(kAppPath.size());
      copy.url.raw_path.clear();
      router->ServeHTTP(w, copy);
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
  o.read_timeout = std::chrono::seconds(10);
  o.write_timeout = std::chrono::seconds(10);
  o.idle_timeout = std::chrono::seconds(60);
  o.max_connections = 8;
  http_ = std::make_unique<http::Server>(std::move(o));
  if (auto r = http_->Start(); !r) {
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
