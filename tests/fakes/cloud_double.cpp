/*
 * Runs an HTTPS server on a test PKI and gives each request to a handler found by method and path.
 * Start makes the certificates and passes the server a callback into Serve, which records the
 * request, looks through the mounted handlers and then the scripted ones, and answers 404 if none
 * matches. Routes can be added while the server runs, since one mutex guards both lists.
 */
#include "tests/fakes/cloud_double.h"

namespace vexo::fakes {

CloudDouble::CloudDouble() : CloudDouble(Options{}) {}
CloudDouble::CloudDouble(Options opts) : opts_(std::move(opts)) {}
CloudDouble::~CloudDouble() { Stop(); }

errors::Result<void> CloudDouble::Start() {
  // Made once: a Start after a Stop keeps the same CA, so clients that already trust it need no
  // new file.
  if (!pki_) {
    auto pki = TestPKI::Create(opts_.pki_dir, opts_.hosts);
    if (!pki) return errors::Fail(pki.error());
    pki_ = *pki;
  }
  auto so = DoubleServer::UploadOptions(opts_.addr,
                                        [this](http::ResponseWriter& w, http::Request& req) { Serve(w, req); });
  so.cert_file = pki_->ServerCertFile();
  so.key_file = pki_->ServerKeyFile();
  so.client_ca_file = pki_->CAFile();
  so.require_client_cert = opts_.require_client_cert;
  return server_.Start(std::move(so));
}

void CloudDouble::Stop() { server_.Stop(); }

std::string CloudDouble::Addr() const { return server_.Addr(); }
std::string CloudDouble::URL() const { return "https://" + Addr(); }
std::string CloudDouble::CAFile() const { return pki_ ? pki_->CAFile() : ""; }

void CloudDouble::On(const std::string& method, const std::string& path, Answer answer) {
  On(method, path, [answer = std::move(answer)](http::ResponseWriter& w, http::Request&) { WriteAnswer(w, answer); });
}

void CloudDouble::On(const std::string& method, const std::string& path, http::Handler handler) {
  auto r = std::make_shared<Route>();
  r->method = method;
  r->handler = std::move(handler);
  // The router is used just to match the template and extract its variables; its handler is empty
  // because Serve calls r->handler itself.
  r->matcher.Handle(method, path, [](http::ResponseWriter&, http::Request&) {});
  std::lock_guard<std::mutex> lk(mu_);
  routes_.push_back(std::move(r));
}

void CloudDouble::Mount(const std::string& method, const std::string& path, http::Handler handler, bool first) {
  auto r = std::make_shared<Route>();
  r->method = method;
  r->handler = std::move(handler);
  r->matcher.Handle(method, path, [](http::ResponseWriter&, http::Request&) {});
  std::lock_guard<std::mutex> lk(mu_);
  mounted_.insert(first ? mounted_.begin() : mounted_.end(), std::move(r));
}

void CloudDouble::ClearRoutes() {
  std::lock_guard<std::mutex> lk(mu_);
  routes_.clear();
}

void CloudDouble::Serve(http::ResponseWriter& w, http::Request& req) {
  RecordedRequest rec = RecordOf(req);
  rec.user = req.tls_peer_common_name;
  if (!rec.user.empty()) rec.auth_scheme = "certificate";

  // The shared copy keeps the route alive once the lock is released, even if ClearRoutes drops it.
  // The handler runs unlocked, so it can call On or Mount itself.
  std::shared_ptr<Route> route;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& r : mounted_) {
      auto m = r->matcher.MatchRequest(req.method, req.url.path);
      if (m.matched) {
        route = r;
        req.path_vars = m.vars;
        break;
      }
    }
    // Walked from the back so that the latest registration wins, and skipped when a mounted
    // handler has matched.
    for (auto it = routes_.rbegin(); !route && it != routes_.rend(); ++it) {
      auto m = (*it)->matcher.MatchRequest(req.method, req.url.path);
      if (m.matched) {
        route = *it;
        req.path_vars = m.vars;
      }
    }
  }
  StatusRecorder sr(w, [&](int status) {
    rec.status = status;
    log_.Add(rec);
  });
  if (route) {
    route->handler(sr, req);
  } else {
    WriteAnswer(sr, Answer::Json("{\"error\":\"not found\"}", 404));
  }
  sr.Finish();
}

}  // namespace vexo::fakes
