/*
 * Builds and splits tunnel frames and plays the cloud's end of the tunnel over WebSocket. Decide
 * records each upgrade attempt before judging it, and Accepted turns a successful one into a Peer
 * that WaitConnection hands out in order of arrival. Unlike the accept side, reading is lazy: a
 * Peer starts its read loop at the first StartReader, ReadMessage or WaitClosed, and from then on
 * the inbox collects messages until the connection ends. One mutex guards the records, the
 * scripted behaviour and the peer lists.
 */
#include "tests/fakes/tunnel/tunnel_double.h"

#include "lib/platform/httpwire/httpwire.h"

namespace vexo::tunnel {

namespace {
std::string BearerToken(const websocket::HandshakeRequest& req) {
  std::string auth = req.header.Get("Authorization");
  return auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
}
}  // namespace

// The header's length goes first as two bytes, high byte first: 300 is 0x012C and becomes 0x01,
// 0x2C. The header must therefore not exceed 65535 bytes. The payload has no length of its own and
// runs to the end of the message.
std::string MakeFrame(std::string_view json_header, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>((json_header.size() >> 8) & 0xff));
  f.push_back(static_cast<char>(json_header.size() & 0xff));
  f.append(json_header);
  f.append(payload);
  return f;
}

// For id 7 the JSON header is 21 bytes long, so the frame starts with the bytes 0 and 21, and the
// serialized HTTP request begins at offset 23.
std::string MakeRequestFrame(int64_t id, const http::Request& req) {
  return MakeFrame("{\"id\":" + std::to_string(id) + ",\"msg\":\"data\"}", httpwire::SerializeRequest(req));
}

Result<Frame> SplitFrame(std::string_view m) {
  if (m.size() < 2) return errors::Fail(Error::New("frame too short"));
  // The casts to unsigned char matter where char is signed: a length byte of 200 would otherwise
  // turn negative. Bytes 0x01 and 0x2C give 256 + 44 = 300, so the message needs at least 302
  // bytes; exactly 302 means an empty payload.
  size_t n = (static_cast<size_t>(static_cast<unsigned char>(m[0])) << 8) | static_cast<unsigned char>(m[1]);
  if (m.size() < n + 2) return errors::Fail(Error::New("frame shorter than its header"));
  return Frame{std::string(m.substr(2, n)), std::string(m.substr(n + 2))};
}

Peer::Peer(std::unique_ptr<websocket::Conn> conn, std::string token)
    : conn_(std::move(conn)), token_(std::move(token)) {
  conn_->SetPingHandler([this](std::string_view) { inbox_.CountPing(); });
}

Peer::~Peer() {
  conn_->Close();
  // Returns at once when reading was never started.
  inbox_.WaitReaderDone(std::chrono::seconds(10));
}

Result<void> Peer::Send(std::string_view message) {
  return conn_->WriteMessage(websocket::MessageType::Binary, message);
}

// Does not wait for the write and passes no callback, so a failure goes unreported; Send returns
// the result instead.
void Peer::Post(std::string message) {
  conn_->WriteMessageAsync(websocket::MessageType::Binary, std::move(message), nullptr);
}

// Reading runs on the I/O runtime (no thread of the double's own), so a message
// reaches a waiting ReadMessage with no hop in between.
void Peer::StartReader() {
  // Repeated calls keep a single read loop, because BeginReading refuses while one runs and after
  // the connection has ended.
  if (inbox_.BeginReading()) ReadNext();
}

void Peer::ReadNext() {
  conn_->ReadMessageAsync([this](Result<websocket::Message> m) {
    if (!m) {
      // Stored before End() wakes the waiters, so a caller returning from WaitClosed finds the
      // code in place. Errors other than a close leave it unchanged.
      if (const auto* ce = m.error().As<websocket::CloseError>()) closeCode_ = ce->code;
      return inbox_.End();
    }
    inbox_.Push(std::move(m->data));
    ReadNext();
  });
}

Result<std::string> Peer::ReadMessage(Clock::duration timeout) {
  StartReader();
  return inbox_.Pop(timeout);
}

bool Peer::WaitClosed(Clock::duration timeout) {
  // The end of the connection is noticed only by a read, so one has to be running. Messages that
  // arrive meanwhile stay queued for ReadMessage.
  StartReader();
  return inbox_.WaitEnded(timeout);
}

int Peer::PingsReceived() { return inbox_.Pings(); }

Result<std::unique_ptr<TunnelDouble>> TunnelDouble::Start(Options opt) {
  std::unique_ptr<TunnelDouble> d(new TunnelDouble());
  d->opt_ = std::move(opt);
  std::optional<websocket::ServerTLS> tls;
  if (d->opt_.tls) tls = websocket::ServerTLS{d->opt_.cert_file, d->opt_.key_file};
  if (auto r = d->StartAccepting(std::move(tls)); !r) return errors::Fail(r.error());
  return d;
}

TunnelDouble::~TunnelDouble() { Stop(); }

void TunnelDouble::Stop() {
  // Comes before the lists are emptied, so that no new peer lands in them afterwards.
  StopAccepting();
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard l(mu_);
    peers.swap(all_);
    pending_.clear();
  }
  for (auto& p : peers) p->Close();
}

void TunnelDouble::RefuseWith(int status) {
  std::lock_guard l(mu_);
  refuse_ = status;
}

void TunnelDouble::DropOnAccept(bool drop) {
  std::lock_guard l(mu_);
  drop_ = drop;
}

int TunnelDouble::Decide(const websocket::HandshakeRequest& req, http::Header&) {
  const std::string token = BearerToken(req);
  std::lock_guard l(mu_);
  // The three lists grow together under the lock: the same index in each describes the same
  // attempt, refused or not.
  attempts_.push_back(Clock::now());
  tokens_.push_back(token);
  targets_.push_back(req.target);
  cv_.notify_all();
  // The order decides the answer when several checks fail: the scripted status, then 401, then
  // 404. The path is compared with the query included, so an exact path "/a" rejects "/a?x=1",
  // while prefix matching accepts it and also "/ab".
  if (refuse_ != 0) return refuse_;
  if (!opt_.expected_token.empty() && token != opt_.expected_token) return 401;
  const bool path_ok = opt_.path_prefix ? req.target.rfind(opt_.path, 0) == 0 : req.target == opt_.path;
  if (!path_ok) return 404;
  return 0;
}

void TunnelDouble::Accepted(std::unique_ptr<websocket::Conn> conn, websocket::HandshakeRequest req) {
  auto peer = std::make_shared<Peer>(std::move(conn), BearerToken(req));
  std::lock_guard l(mu_);
  connects_++;
  // A dropped connection still counts in connects_ and is kept for Stop, but never reaches
  // WaitConnection.
  if (drop_) {
    peer->Close();
  } else {
    pending_.push_back(peer);
  }
  all_.push_back(peer);
  cv_.notify_all();
}

Result<std::shared_ptr<Peer>> TunnelDouble::WaitConnection(Clock::duration timeout) {
  std::unique_lock l(mu_);
  if (!cv_.wait_for(l, timeout, [&] { return !pending_.empty(); })) {
    return errors::Fail(Error::New("timed out waiting for a tunnel connection"));
  }
  auto p = pending_.front();
  pending_.pop_front();
  return p;
}

// Counts from the start of the double, not from this call: with three attempts already made,
// waiting for 3 returns immediately.
bool TunnelDouble::WaitAttempts(int n, Clock::duration timeout) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return static_cast<int>(attempts_.size()) >= n; });
}

int TunnelDouble::Attempts() {
  std::lock_guard l(mu_);
  return static_cast<int>(attempts_.size());
}

int TunnelDouble::Connects() {
  std::lock_guard l(mu_);
  return connects_;
}

std::vector<Clock::time_point> TunnelDouble::AttemptTimes() {
  // The log is returned as a copy, since new attempts may extend it once the lock is released.
  std::lock_guard l(mu_);
  return attempts_;
}

std::vector<std::string> TunnelDouble::Tokens() {
  std::lock_guard l(mu_);
  return tokens_;
}

std::vector<std::string> TunnelDouble::Targets() {
  std::lock_guard l(mu_);
  return targets_;
}

}  // namespace vexo::tunnel
