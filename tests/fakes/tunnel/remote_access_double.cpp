/*
 * Plays the remote-access endpoint: Decide sorts an upgrade request by its path and accepts or
 * refuses it, and Accepted wraps the new connection in a RemotePeer. The peer goes into the queue
 * of its kind, where Wait takes it once, and into a second list used for counting and closing. A
 * peer starts reading in its constructor, and its read callback starts the next read, feeding
 * either the inbox or a sink. Scripted answers and the lists are guarded by one mutex, while the
 * port number passes from Decide to Accepted in a plain member, so the two calls of one attempt
 * must not interleave with another's.
 */
#include "tests/fakes/tunnel/remote_access_double.h"

namespace vexo::tunnel {

namespace {
constexpr std::string_view kProxyPrefix = "/api/v3/diagnostics/proxy/tunnel/";
constexpr std::string_view kDiagnosticsPrefix = "/api/v3/diagnostics";

// The query is cut off first. Proxy is tested before Diagnostics because its prefix also lies
// under the diagnostics path: ".../proxy/tunnel/abc?x=1" is Proxy, but with nothing after
// "tunnel/" it falls through to Diagnostics. The slash in the last test keeps
// "/api/v3/diagnosticsX" out.
std::optional<RemoteKind> KindOf(const std::string& target) {
  std::string path = target.substr(0, target.find('?'));
  if (path == "/ws") return RemoteKind::RDA;
  if (path.rfind(kProxyPrefix, 0) == 0 && path.size() > kProxyPrefix.size()) return RemoteKind::Proxy;
  if (path == kDiagnosticsPrefix || path.rfind(std::string(kDiagnosticsPrefix) + "/", 0) == 0) {
    return RemoteKind::Diagnostics;
  }
  return std::nullopt;
}
}  // namespace

RemotePeer::RemotePeer(RemoteKind kind, std::unique_ptr<websocket::Conn> conn, websocket::HandshakeRequest req,
                       int port)
    : kind_(kind), conn_(std::move(conn)), req_(std::move(req)), port_(port) {
  conn_->SetPingHandler([this](std::string_view) { inbox_.CountPing(); });
  if (inbox_.BeginReading()) ReadNext();
}

// Closing comes first, since the end of the connection is what lets the pending read finish and
// the wait return.
RemotePeer::~RemotePeer() {
  conn_->Close();
  inbox_.WaitReaderDone(std::chrono::seconds(10));
}

std::string RemotePeer::Token() const {
  std::string auth = req_.header.Get("Authorization");
  return auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
}

void RemotePeer::ReadNext() {
  conn_->ReadMessageAsync([this](Result<websocket::Message> m) {
    if (!m) return inbox_.End();
    std::function<void(std::string&&)> sink;
    {
      // The sink is copied under the lock and called outside it, so it may call SetSink itself. A
      // call already under way can therefore still use the old sink after SetSink returns.
      std::lock_guard l(sink_mu_);
      sink = sink_;
    }
    if (sink) {
      sink(std::move(m->data));
    } else {
      inbox_.Push(std::move(m->data));
    }
    // Started only once the message is handed over, so one read is pending at a time and messages
    // keep their order.
    ReadNext();
  });
}

Result<void> RemotePeer::Send(std::string_view message) {
  return conn_->WriteMessage(websocket::MessageType::Binary, message);
}

Result<std::string> RemotePeer::Read(std::chrono::steady_clock::duration timeout) { return inbox_.Pop(timeout); }

bool RemotePeer::WaitClosed(std::chrono::steady_clock::duration timeout) { return inbox_.WaitEnded(timeout); }

// Messages already in the inbox stay there for Read; an empty function sends later ones there
// again.
void RemotePeer::SetSink(std::function<void(std::string&&)> sink) {
  std::lock_guard l(sink_mu_);
  sink_ = std::move(sink);
}

bool RemotePeer::Closed() { return inbox_.Ended(); }

int RemotePeer::Pings() { return inbox_.Pings(); }

Result<std::unique_ptr<RemoteAccessDouble>> RemoteAccessDouble::Start(RemoteAccessOptions opt) {
  std::unique_ptr<RemoteAccessDouble> d(new RemoteAccessDouble());
  d->opt_ = std::move(opt);
  // Set before accepting begins, as Decide may need it for the very first connection.
  d->next_port_ = d->opt_.first_port;
  std::optional<websocket::ServerTLS> tls;
  if (d->opt_.tls) tls = websocket::ServerTLS{d->opt_.cert_file, d->opt_.key_file};
  if (auto r = d->StartAccepting(std::move(tls)); !r) return errors::Fail(r.error());
  return d;
}

// Accepting has to end here and not in the base destructor, by which time the overrides of Decide
// and Accepted are gone.
RemoteAccessDouble::~RemoteAccessDouble() { Stop(); }

void RemoteAccessDouble::Stop() {
  StopAccepting();
  Forget();
}

void RemoteAccessDouble::Forget() {
  std::vector<std::shared_ptr<RemotePeer>> peers;
  {
    std::lock_guard l(mu_);
    peers.swap(all_);
    for (auto& q : pending_) q.clear();
  }
  // Closed outside the lock, on a list of their own. A test that still holds a peer keeps the
  // object, but its connection is closed.
  for (auto& p : peers) p->Close();
}

void RemoteAccessDouble::SetPortHeader(std::optional<std::string> value) {
  std::lock_guard l(mu_);
  port_header_ = std::move(value);
}

void RemoteAccessDouble::Refuse(RemoteKind kind, int status) {
  std::lock_guard l(mu_);
  refuse_[static_cast<int>(kind)] = status;
}

// Returns 0 to accept or the HTTP status to refuse with. Unknown paths are not counted as
// attempts, while refused ones of a known kind are, and a scripted refusal wins over the other
// checks.
int RemoteAccessDouble::Decide(const websocket::HandshakeRequest& req, http::Header& answer) {
  handed_out_ = 0;
  auto kind = KindOf(req.target);
  if (!kind) return 404;
  std::lock_guard l(mu_);
  const int k = static_cast<int>(*kind);
  attempts_[k]++;
  cv_.notify_all();
  if (refuse_[k] != 0) return refuse_[k];
  if (*kind == RemoteKind::RDA && req.header.Get("client-ip").empty()) return 400;
  if (*kind == RemoteKind::RDA) {
    // The remote port handed out: the next number, or the scripted header.
    if (!port_header_) {
      // With first_port 40001 the first two accepted connections get 40001 and 40002; a refused
      // attempt uses up no number. A scripted header leaves handed_out_ at 0, so Port() of that
      // peer is 0.
      handed_out_ = next_port_++;
      answer.Set("port", std::to_string(handed_out_));
    } else if (!port_header_->empty()) {
      answer.Set("port", *port_header_);
    }
  }
  if (*kind != RemoteKind::RDA && !opt_.expected_token.empty() &&
      req.header.Get("Authorization") != "Bearer " + opt_.expected_token) {
    return 401;
  }
  return 0;
}

void RemoteAccessDouble::Accepted(std::unique_ptr<websocket::Conn> conn, websocket::HandshakeRequest req) {
  // Only an attempt of a known kind is accepted.
  const RemoteKind kind = *KindOf(req.target);
  auto peer = std::make_shared<RemotePeer>(kind, std::move(conn), std::move(req), handed_out_);
  std::lock_guard l(mu_);
  pending_[static_cast<int>(kind)].push_back(peer);
  all_.push_back(peer);
  cv_.notify_all();
}

Result<std::shared_ptr<RemotePeer>> RemoteAccessDouble::Wait(RemoteKind kind,
                                                             std::chrono::steady_clock::duration timeout) {
  std::unique_lock l(mu_);
  auto& q = pending_[static_cast<int>(kind)];
  if (!cv_.wait_for(l, timeout, [&] { return !q.empty(); })) {
    return errors::Fail(Error::New("timed out waiting for a remote-access connection"));
  }
  auto p = q.front();
  q.pop_front();
  return p;
}

int RemoteAccessDouble::Attempts(RemoteKind kind) {
  std::lock_guard l(mu_);
  return attempts_[static_cast<int>(kind)];
}

int RemoteAccessDouble::OpenConnections(RemoteKind kind) {
  std::vector<std::shared_ptr<RemotePeer>> peers;
  {
    std::lock_guard l(mu_);
    // The copy keeps the peers alive while each one's inbox lock is taken without holding mu_.
    // Peers dropped by Forget no longer count.
    peers = all_;
  }
  int n = 0;
  for (auto& p : peers) {
    if (p->Kind() == kind && !p->Closed()) n++;
  }
  return n;
}

}  // namespace vexo::tunnel
