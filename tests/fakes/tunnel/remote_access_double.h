// A loopback double of the cloud's remote-access side: one WebSocket endpoint
// (plain or TLS) that plays the diagnostics service (the diagnostics tunnel under
// "/api/v3/diagnostics/..." and proxy sessions under
// "/api/v3/diagnostics/proxy/tunnel/<uuid>") and the remote-access service
// ("/ws", answering with the remote port in the "port" header). Every accepted
// connection becomes a RemotePeer in the queue of its kind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"
#include "lib/platform/websocket/websocket.h"
#include "tests/fakes/tunnel/inbox.h"
#include "tests/support/websocket_double.h"

namespace vexo::tunnel {

enum class RemoteKind { Diagnostics, Proxy, RDA };

// The cloud's end of one accepted connection. Reading runs on the I/O runtime
// from the moment the connection is accepted.
class RemotePeer {
 public:
  RemotePeer(RemoteKind kind, std::unique_ptr<websocket::Conn> conn, websocket::HandshakeRequest req, int port);
  ~RemotePeer();

  RemoteKind Kind() const { return kind_; }
  // The upgrade request: its target and headers.
  const websocket::HandshakeRequest& Request() const { return req_; }
  std::string Token() const;  // the bearer token, if any
  int Port() const { return port_; }  // the remote port handed out (RDA)

  Result<void> Send(std::string_view message);
  // Next message, at most timeout.
  Result<std::string> Read(std::chrono::steady_clock::duration timeout);
  bool WaitClosed(std::chrono::steady_clock::duration timeout);
  // Hands every later message to sink (on a runtime thread) instead of keeping it
  // for Read; for load drivers that must not wake a thread per message.
  void SetSink(std::function<void(std::string&&)> sink);
  bool Closed();
  int Pings();
  void Close() { conn_->Close(); }
  websocket::Conn& Conn() { return *conn_; }

 private:
  void ReadNext();

  RemoteKind kind_;
  std::unique_ptr<websocket::Conn> conn_;
  websocket::HandshakeRequest req_;
  int port_;
  Inbox inbox_;
  std::mutex sink_mu_;
  std::function<void(std::string&&)> sink_;
};

struct RemoteAccessOptions {
  bool tls = false;
  std::string cert_file;
  std::string key_file;
  // When not empty, diagnostics and proxy connections must carry this bearer token (else 401).
  std::string expected_token{};
  // First remote port handed out to RDA connections; each next one is one higher.
  int first_port = 40001;
};

class RemoteAccessDouble : public support::WebSocketDouble {
 public:
  static Result<std::unique_ptr<RemoteAccessDouble>> Start(RemoteAccessOptions opt);
  ~RemoteAccessDouble() override;

  // "wss://127.0.0.1:<port>" (or "ws://"), no path: URL() of the base.

  // The "port" answer header of RDA connections: nullopt hands out numbers, ""
  // leaves the header out, anything else is sent as it is.
  void SetPortHeader(std::optional<std::string> value);
  // Refuse every upgrade of this kind with this status (0 accepts again).
  void Refuse(RemoteKind kind, int status);

  Result<std::shared_ptr<RemotePeer>> Wait(RemoteKind kind, std::chrono::steady_clock::duration timeout);
  // Upgrade attempts of a kind so far (accepted or refused).
  int Attempts(RemoteKind kind);
  // Connections accepted so far that are still open.
  int OpenConnections(RemoteKind kind);
  // Drops the peers kept for counting (closing them).
  void Forget();
  void Stop();

 private:
  RemoteAccessDouble() = default;
  int Decide(const websocket::HandshakeRequest& req, http::Header& answer) override;
  void Accepted(std::unique_ptr<websocket::Conn> conn, websocket::HandshakeRequest req) override;

  RemoteAccessOptions opt_;
  int handed_out_ = 0;  // the remote port the attempt being decided got (Decide to Accepted)
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> port_header_;
  int next_port_ = 0;
  int refuse_[3] = {0, 0, 0};
  int attempts_[3] = {0, 0, 0};
  std::deque<std::shared_ptr<RemotePeer>> pending_[3];
  std::vector<std::shared_ptr<RemotePeer>> all_;
};

}  // namespace vexo::tunnel
