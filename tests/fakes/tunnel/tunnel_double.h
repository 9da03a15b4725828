// A loopback double of the cloud's tunnel endpoint: accepts the device's
// WebSocket connection (plain or TLS), checks its bearer token, can refuse or
// drop connections, and lets a test send request frames and read answer frames.
#pragma once

#include <atomic>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"
#include "lib/platform/websocket/websocket.h"
#include "tests/fakes/tunnel/inbox.h"
#include "tests/support/websocket_double.h"

namespace vexo::tunnel {

using Clock = std::chrono::steady_clock;

// Builds one frame: two length bytes, the JSON header, the payload.
std::string MakeFrame(std::string_view json_header, std::string_view payload);
// A "data" frame carrying a serialized request.
std::string MakeRequestFrame(int64_t id, const http::Request& req);

struct Frame {
  std::string header;   // the JSON text
  std::string payload;  // the serialized response (or legacy body)
};
Result<Frame> SplitFrame(std::string_view message);

// The cloud's side of one accepted connection.
class Peer {
 public:
  explicit Peer(std::unique_ptr<websocket::Conn> conn, std::string token);
  ~Peer();

  Result<void> Send(std::string_view message);
  // Sends without waiting for the write to complete (the I/O runtime writes it, in
  // order with other sends); a failed write shows as the connection ending. For
  // benchmarks, where a wait here would be a hop of the double's own.
  void Post(std::string message);
  // Next data message, read by an asynchronous reader started on first use (which
  // also answers the device's pings). Times out without touching the connection.
  Result<std::string> ReadMessage(Clock::duration timeout);
  // Waits until the connection has ended (the reader sees an error), at most timeout.
  bool WaitClosed(Clock::duration timeout);
  // Starts the background reader without waiting for a message.
  void StartReader();
  Result<void> Ping() { return conn_->WritePing(""); }
  void Close() { conn_->Close(); }
  Result<void> CloseWithCode(int code) { return conn_->WriteClose(code, ""); }
  int PingsReceived();
  // The code of the close frame the device sent (0 when it ended without one).
  int CloseCodeReceived() const { return closeCode_.load(); }
  const std::string& Token() const { return token_; }

 private:
  void ReadNext();

  std::unique_ptr<websocket::Conn> conn_;
  std::string token_;
  Inbox inbox_;
  std::atomic<int> closeCode_{0};
};

struct Options {
  bool tls = false;
  std::string cert_file;  // PEM, for tls (fakes::TestPKI makes one)
  std::string key_file;
  // When not empty, a connect without "Authorization: Bearer <token>" is refused 401.
  std::string expected_token;
  std::string path = "/api/v3/vexo/test-device";
  // Accept every target that begins with `path` instead of exactly `path`.
  bool path_prefix = false;
};

class TunnelDouble : public support::WebSocketDouble {
 public:
  static Result<std::unique_ptr<TunnelDouble>> Start(Options opt);
  ~TunnelDouble() override;

  // "ws://127.0.0.1:<port><path>" or "wss://...".
  std::string URL() const { return WebSocketDouble::URL(opt_.path); }

  // Refuse every upgrade with this status (0 accepts again).
  void RefuseWith(int status);
  // Close every accepted connection at once.
  void DropOnAccept(bool drop);

  // Next accepted connection, at most timeout.
  Result<std::shared_ptr<Peer>> WaitConnection(Clock::duration timeout);
  // Waits until at least n upgrade attempts (accepted or refused) have arrived.
  bool WaitAttempts(int n, Clock::duration timeout);
  int Attempts();
  int Connects();
  std::vector<Clock::time_point> AttemptTimes();
  std::vector<std::string> Tokens();
  // The request target of every upgrade attempt, in order.
  std::vector<std::string> Targets();

  void Stop();

 private:
  TunnelDouble() = default;
  int Decide(const websocket::HandshakeRequest& req, http::Header& answer) override;
  void Accepted(std::unique_ptr<websocket::Conn> conn, websocket::HandshakeRequest req) override;

  Options opt_;
  std::mutex mu_;
  std::condition_variable cv_;
  int refuse_ = 0;
  bool drop_ = false;
  int connects_ = 0;
  std::vector<Clock::time_point> attempts_;
  std::vector<std::string> tokens_;
  std::vector<std::string> targets_;
  std::deque<std::shared_ptr<Peer>> pending_;
  std::vector<std::shared_ptr<Peer>> all_;
};

}  // namespace vexo::tunnel
