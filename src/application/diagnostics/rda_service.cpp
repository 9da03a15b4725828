// Threads: the routes run on the diagnostics tunnel's workers and take mut_ for
// all their work (test connections and dials included). Watchers run on the I/O
// runtime and take only slots_, which nobody holds while blocking.
#include "src/application/diagnostics/rda_service.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <nlohmann/json.hpp>

#include "lib/platform/format/format.h"
#include "lib/platform/gojson/fields.h"
#include "lib/platform/gojson/gojson.h"
#include "lib/platform/strings/strings.h"
#include "lib/wstunnel/response/response.h"

namespace vexo::application_diagnostics {

namespace {

// Appended straight after a port or a proxy URL, with no separator added by the callers, so the
// leading slash has to stay.
constexpr const char* kIndexPath = "/local/vexo_edge_poc/index.html";
constexpr const char* kBadRequest = "bad request";
constexpr const char* kInternalError = "internal server error";
// A "timeout" beyond this is taken as this (ten years), so the wait never overflows.
constexpr int64_t kMaxTimeoutUnits = int64_t{10} * 365 * 24 * 3600;
// Used for a missing, zero or negative timeout. Like the cap above it counts units of
// opt_.TimeoutUnit: with a unit of one second, 1800 means 30 minutes.
constexpr int64_t kDefaultTimeoutUnits = 1800;

// An ordered_json keeps insertion order, so "message" is written before "url" in the reply.
std::string TunnelResp(const std::string& message, const std::string& url) {
  nlohmann::ordered_json j;
  j["message"] = message;
  j["url"] = url;
  return gojson::Marshal(j);
}

}  // namespace

// The same text serves as the tunnel's DeviceIP and as the key that decides reuse: port 8080 gives
// "localhost:8080", and a later request matches only if its key is equal.
std::string tunnelKey(int64_t port) { return "localhost:" + std::to_string(port); }

// Takes the port out of a "host:port" listen address and discards the host. ":8443" has an empty
// host, passes both host checks and gives 8443; "[::1]:443" gives 443; "::1:443" is refused
// because an unbracketed host may not hold a colon.
Result<int> portFromAddress(const std::string& addr) {
  // The port follows the last colon; a bracketed host may hold colons.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return errors::Fail(Errorf("invalid listen address %q: %w", addr,
                               Error::New(Sprintf("address %s: missing port in address", addr))));
  }
  std::string host = addr.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') {
      return errors::Fail(Errorf("invalid listen address %q: %w", addr,
                                 Error::New(Sprintf("address %s: missing ']' in address", addr))));
    }
  } else if (host.find(':') != std::string::npos) {
    return errors::Fail(Errorf("invalid listen address %q: %w", addr,
                               Error::New(Sprintf("address %s: too many colons in address", addr))));
  }
  // A port is decimal digits with no sign, at most 2^31 - 1; every other text
  // is refused as invalid syntax.
  const std::string port = addr.substr(colon + 1);
  auto n = strings::Atoi(port);
  // The !n test has to come first, since *n may be read only after a successful parse. The range
  // test keeps the cast to int below from losing bits.
  if (!n || port.front() == '+' || port.front() == '-' || *n > INT32_MAX) {
    return errors::Fail(Errorf("invalid port in listen address %q: %w", addr,
                               Error::New(Sprintf("strconv.Atoi: parsing %q: invalid syntax", port))));
  }
  return static_cast<int>(*n);
}

Result<tunnelReq> DecodeTunnelReq(std::string_view body) {
  // The false argument turns off exceptions: malformed text comes back as a discarded value, which
  // the next line turns into an ordinary error.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(body, nullptr, false);
  if (j.is_discarded()) return errors::Fail(Error::New("request body is not JSON"));
  tunnelReq r;
  gojson::OrderedFieldReader fields("tunnelReq.", {.any_case = true, .number_literals = true});
  // Only port and timeout are read from the body. useTLS is not, so a client cannot choose it;
  // TunnelingHandler sets it for the status tunnel. Field errors gather in the reader and are
  // checked once, after both reads.
  if (fields.Whole(j, "diagnostics.tunnelReq")) {
    fields.Int(j, "port", r.Port);
    fields.Int(j, "timeout", r.Timeout);
  }
  if (!fields.ok()) return errors::Fail(fields.Err());
  return r;
}

// The service has to be owned by a shared_ptr from the start, because wrap calls shared_from_this
// and spawnLocalhostTunnel calls weak_from_this. statusListener is kept as a raw pointer and not
// owned, so it must outlive the service. opt.Log is read before opt is moved from.
std::shared_ptr<RdaService> RdaService::NewRdaService(std::string rdaURL, std::string rhpURL, TokenFunc tokenFunc,
                                                      StatusListenerSource* statusListener, ServiceOptions opt) {
  std::shared_ptr<RdaService> s(new RdaService());
  s->log_ = opt.Log ? opt.Log : logger::Named("DiagnosticsRDA");
  s->rdaURL_ = std::move(rdaURL);
  s->rhpURL_ = std::move(rhpURL);
  s->tokenFunc_ = std::move(tokenFunc);
  s->statusListener_ = statusListener;
  s->opt_ = std::move(opt);
  return s;
}

// Hands out a shared_ptr copy, so the caller can go on using the tunnel after slots_ is released,
// even if a watcher empties the slot meanwhile.
std::shared_ptr<Tunnel> RdaService::MainTunnel() {
  std::lock_guard l(slots_);
  return tunnel_;
}

std::shared_ptr<Tunnel> RdaService::StatusTunnel() {
  std::lock_guard l(slots_);
  return tunnelStatus_;
}

// Turns a body that returns status and payload into a route handler. The handler holds a strong
// reference, so the service lives at least as long as any route made here. Bodies set headers
// through w.Headers() and leave the writing to this wrapper, which sends the status afterwards.
http::Handler RdaService::wrap(handlerFunc body) {
  auto self = shared_from_this();
  return [self, body = std::move(body)](http::ResponseWriter& w, http::Request& req) {
    const auto& log = self->log_;
    log->Debug("handling request", {logger::String("URI", req.url.path), logger::String("method", req.method)});
    auto [status, payload] = body(w.Headers(), req, log);
    log->Debug("responding to request", {logger::Int("status", status), logger::String("body", payload)});
    if (auto tw = response::Convert(w)) {
      if (auto r = (*tw)->FullWrite(status, payload); !r) log->Error("failed to send response", {logger::Err(r.error())});
      return;
    }
    log->Warn("failed to convert response writer to WSSResponseWriter");
    w.WriteHeader(status);
    if (auto r = w.Write(payload); !r) log->Error("failed to write payload to ResponseWriter", {logger::Err(r.error())});
  };
}

// Everything that can be refused cheaply is checked before mut_ is taken, so a bad request never
// waits behind another request's dial.
std::pair<int, std::string> RdaService::TunnelingHandler(http::Header& h, http::Request& req,
                                                         const logger::LoggerPtr& log) {
  auto decoded = DecodeTunnelReq(req.body);
  if (!decoded) return {400, kBadRequest};
  tunnelReq treq = *decoded;
  // Only ports of this device are relayed, and only real ones.
  if (treq.Port < 1 || treq.Port > 65535) {
    return {400, Sprintf("bad request: port %d is outside 1-65535", treq.Port)};
  }
  // Proxy mode needs both the option and a header value of exactly "true"; otherwise the request
  // takes the direct RDA path, which requires X-Remote.
  const bool proxy = opt_.EnableRDAV2 && req.header.Get("x-rhp-proxy") == "true";
  const std::string client = req.header.Get("X-Remote");
  if (client.empty() && !proxy) return {400, kBadRequest};
  const std::string local = tunnelKey(treq.Port);

  std::lock_guard lock(mut_);
  if (proxy) return openProxyTunnelLocked(req.ctx, h, treq, local, client, log);

  // Parsed before any shutdown, so an unusable configured URL gives a 500 and leaves running
  // tunnels alone.
  auto rda = http::URL::Parse(rdaURL_);
  if (!rda) {
    log->Error("failed to parse RDA URL", {logger::String("url", rdaURL_), logger::Err(rda.error())});
    return {500, kInternalError};
  }

  // An empty ProxyURL marks a tunnel opened directly to RDA, so a proxy tunnel to the same port is
  // not reused here. If the health check fails, the reply is 502 and the tunnel keeps its slot.
  if (auto cur = MainTunnel(); cur && cur->ProxyURL.empty() && cur->DeviceIP == local) {
    if (auto healthy = cur->IsDeviceHealthy(req.ctx); !healthy) return {502, healthy.error().Text()};
    log->Debug("reusing existing tunnel", {logger::String("host", local)});
    h.Set("Content-Type", "application/json");
    return {200, TunnelResp("Localhost tunnel process already exists. Reusing the existing tunnel", rdaLink(*rda))};
  }

  // A new tunnel replaces both the main tunnel and its status tunnel, whatever
  // they are, so that neither keeps running untracked.
  shutdownTunnelsLocked();

  const http::URL rdaAddr = *rda;
  const Context ctx = req.ctx;
  // Captures by reference are sound because spawnLocalhostTunnel calls this before it returns and
  // does not pass it on to the watcher. Both the main and the status tunnel use it.
  auto openRDA = [&](Tunnel& t) { return t.Open(ctx, rdaAddr, client); };
  auto main = spawnLocalhostTunnel(treq, local, openRDA);
  if (!main) {
    log->Error("failed to spawn localhost tunnel", {logger::String("host", local), logger::Err(main.error())});
    return {502, main.error().Text()};
  }
  {
    // Held just for the assignment, so that the status tunnel's dial below runs without slots_.
    std::lock_guard l(slots_);
    tunnel_ = *main;
  }

  // The status tunnel shares the main tunnel's timeout; its port is filled in below. From here on
  // failures are only logged: the main tunnel stays up, the reply is still 200, and the link
  // simply lacks its statusport part.
  tunnelReq status{0, treq.Timeout, false};
  bool haveStatus = true;
  if (opt_.EnableHTTPSSupport) {
    auto listener = vexoStatusListener();
    if (!listener) {
      log->Warn("skipping RDA status tunnel", {logger::Err(listener.error())});
      haveStatus = false;
    } else {
      status.Port = listener->first;
      status.useTLS = listener->second;
    }
  } else {
    status.Port = opt_.StatusPort;
  }
  if (haveStatus) {
    const std::string statusLocal = tunnelKey(status.Port);
    auto st = spawnLocalhostTunnel(status, statusLocal, openRDA);
    if (!st) {
      log->Warn("failed to spawn localhost tunnelstatus",
                {logger::String("host", statusLocal), logger::Err(st.error())});
    } else {
      std::lock_guard l(slots_);
      tunnelStatus_ = *st;
    }
  }
  h.Set("Content-Type", "application/json");
  return {200, TunnelResp("Localhost tunnel process successfully launched", rdaLink(*rda))};
}

// Runs with mut_ already held by TunnelingHandler. Success is a 307 whose Location header carries
// the link, with an empty body. No status tunnel is opened in this mode.
std::pair<int, std::string> RdaService::openProxyTunnelLocked(const Context& ctx, http::Header& h, const tunnelReq& req,
                                                              const std::string& local, const std::string& client,
                                                              const logger::LoggerPtr& log) {
  auto link = [](const Tunnel& t) { return ProxyLink(t.ProxyURL, t.DevicePort); };
  // Reuse demands the same device port, the same non-empty client and a tunnel that is still open.
  // A request without X-Remote therefore always gets a new tunnel.
  if (auto cur = MainTunnel(); cur && !cur->ProxyURL.empty() && cur->DeviceIP == local && !client.empty() &&
                               client == cur->ClientIP && cur->IsOpen()) {
    log->Info("reusing RHP proxy tunnel", {logger::String("host", local), logger::String("location", link(*cur))});
    h.Set("Location", link(*cur));
    return {307, ""};
  }
  auto rhp = http::URL::Parse(rhpURL_);
  if (!rhp) {
    log->Error("failed to parse RHP URL", {logger::String("url", rhpURL_), logger::Err(rhp.error())});
    return {500, kInternalError};
  }
  // A missing token function becomes an ordinary error and shares the 500 path below. URL and
  // token are both settled before the shutdown, so a failure in either keeps the current tunnels
  // running.
  auto token = tokenFunc_ ? tokenFunc_() : Result<std::string>(errors::Fail(Error::New("no token function")));
  if (!token) {
    log->Error("failed to generate RHP proxy token", {logger::Err(token.error())});
    return {500, kInternalError};
  }
  shutdownTunnelsLocked();
  const http::URL rhpAddr = *rhp;
  const std::string tok = *token;
  auto t = spawnLocalhostTunnel(
      req, local, [&](Tunnel& tn) { return tn.OpenProxySession(ctx, rhpAddr, tok); });
  if (!t) {
    log->Error("failed to spawn RHP proxy tunnel", {logger::String("host", local), logger::Err(t.error())});
    return {502, t.error().Text()};
  }
  (*t)->ClientIP = client;
  {
    std::lock_guard l(slots_);
    // ClientIP is filled in before the tunnel is published here, since the reuse check above
    // compares it.
    tunnel_ = *t;
  }
  log->Info("RHP proxy tunnel launched", {logger::String("host", local), logger::String("location", link(**t))});
  h.Set("Location", link(**t));
  return {307, ""};
}

// Ports 443 and 80 get the index page appended; any other port, such as 8080, gets the proxy URL
// unchanged.
std::string ProxyLink(const std::string& proxyURL, int devicePort) {
  return devicePort == 443 || devicePort == 80 ? proxyURL + kIndexPath : proxyURL;
}

// Maps 0 or -5 to 1800, keeps 60 as 60, and cuts 400000000 down to 315360000.
int64_t TunnelTimeoutUnits(int64_t timeout) {
  return timeout < 1 ? kDefaultTimeoutUnits : std::min(timeout, kMaxTimeoutUnits);
}

// Builds a tunnel, lets the callback open it, then starts its watcher. Device fields are set first
// because the callback receives the tunnel. If opening fails, no watcher is started and the error
// goes back to the caller, who alone decides whether to store a tunnel in a slot.
Result<std::shared_ptr<Tunnel>> RdaService::spawnLocalhostTunnel(const tunnelReq& req, const std::string& local,
                                                                 const std::function<Result<void>(Tunnel&)>& open) {
  auto t = Tunnel::New(opt_.Tunnel);
  t->DeviceIP = local;
  t->DevicePort = static_cast<int>(req.Port);
  t->DeviceTLS = req.useTLS;
  t->Log = log_->Named("Tunnel");
  if (auto r = open(*t); !r) {
    t->Log->Error("failed to launch tunnel", {logger::Err(r.error())});
    return errors::Fail(Errorf("failed to open tunnel, error: %w", r.error()));
  }
  std::weak_ptr<RdaService> weak = weak_from_this();
  auto log = t->Log;
  // The watcher holds the tunnel strongly but the service weakly, so a long timeout does not keep
  // the service alive. The logger is captured separately because it is still needed when the
  // service is gone.
  t->Watch(opt_.TimeoutUnit * TunnelTimeoutUnits(req.Timeout), [weak, t, log] {
    if (auto r = t->Close(); !r) log->Error("failed to close tunnel", {logger::Err(r.error())});
    if (auto s = weak.lock()) s->clearTunnel(t);
    log->Info("tunnel shutdown");
  });
  t->Log->Info("tunnel launched");
  return t;
}

// Compares by identity, so a late watcher of a replaced tunnel finds a different pointer in the
// slot and leaves the newer tunnel there.
void RdaService::clearTunnel(const std::shared_ptr<Tunnel>& t) {
  std::lock_guard l(slots_);
  if (tunnel_ == t) tunnel_.reset();
  if (tunnelStatus_ == t) tunnelStatus_.reset();
}

// The caller holds mut_. Tunnels are only signalled here; Close is called in the watcher callback.
// Emptying the slots at once lets a new tunnel take its place without waiting for that.
void RdaService::shutdownTunnelsLocked() {
  std::lock_guard l(slots_);
  if (tunnel_) tunnel_->SignalShutdown();
  if (tunnelStatus_) tunnelStatus_->SignalShutdown();
  tunnel_.reset();
  tunnelStatus_.reset();
}

// Takes mut_ itself, so it waits for any open in progress and must not be called by code that
// already holds that lock.
void RdaService::closeTunnel() {
  std::lock_guard lock(mut_);
  shutdownTunnelsLocked();
}

// Replies 200 with the same message even when no tunnel was open, so repeating the request is
// harmless.
std::pair<int, std::string> RdaService::TunnelingDeleteHandler(http::Header& h, http::Request&,
                                                               const logger::LoggerPtr&) {
  closeTunnel();
  nlohmann::ordered_json j;
  j["data"]["message"] = "Localhost tunneling instances have been shutdown";
  h.Set("Content-Type", "application/json");
  return {200, gojson::Marshal(j)};
}

// Takes slots_ itself, so callers must not hold it. Main port 4001 and status port 4002 give
// host:4001, the index path, then ?statusport=4002. The main port reads 0 if a watcher has already
// emptied the slot.
std::string RdaService::rdaLink(const http::URL& rda) {
  const std::string host = rda.Hostname();
  std::lock_guard l(slots_);
  const int mainPort = tunnel_ ? tunnel_->Port : 0;
  if (tunnelStatus_) return Sprintf("https://%s:%d%s?statusport=%d", host, mainPort, kIndexPath, tunnelStatus_->Port);
  return Sprintf("https://%s:%d%s", host, mainPort, kIndexPath);
}

// Gives the port and TLS flag for the status tunnel. The listener's host is dropped, as tunnelKey
// always builds a localhost address. Each failure is returned as an error, which TunnelingHandler
// logs before going on without a status tunnel.
Result<std::pair<int, bool>> RdaService::vexoStatusListener() {
  if (!statusListener_) return errors::Fail(Error::New("no vexo public listener source configured"));
  auto [addr, tls, ok] = statusListener_->StatusListenerAddr();
  if (!ok) return errors::Fail(Error::New("no vexo public listener is enabled"));
  auto port = portFromAddress(addr);
  if (!port) return errors::Fail(port.error());
  return std::make_pair(*port, tls);
}

}  // namespace vexo::application_diagnostics
