// The accepting half of a WebSocket double: listens on 127.0.0.1 and a free port,
// plain or TLS, and runs the accept loop on a thread of its own until
// StopAccepting. A double derives from it and says what each upgrade attempt gets
// (Decide) and what becomes of an accepted connection (Accepted); the connections
// it keeps are its own to close.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"
#include "lib/platform/websocket/websocket.h"

namespace vexo::support {

class WebSocketDouble {
 public:
  WebSocketDouble(const WebSocketDouble&) = delete;
  WebSocketDouble& operator=(const WebSocketDouble&) = delete;

  uint16_t Port() const { return listener_ ? listener_->Port() : 0; }
  // "ws://127.0.0.1:<port>" or "wss://...", followed by path.
  std::string URL(std::string_view path = "") const;

 protected:
  WebSocketDouble() = default;
  // Stops accepting; a derived class must have done so in its own destructor,
  // since the accept thread calls its overrides.
  virtual ~WebSocketDouble();

  // Listens (TLS when tls is given) and starts the accept thread.
  Result<void> StartAccepting(std::optional<websocket::ServerTLS> tls);
  // Ends the accept loop and waits for its thread; no Decide or Accepted runs
  // after it returns. Safe to call more than once.
  void StopAccepting();

  // One attempt at a time: Decide runs (on the I/O runtime) while the accept
  // thread waits for the attempt, then Accepted runs on the accept thread for
  // an accepted one, before the next attempt is taken. So what Decide learns
  // can reach Accepted in a member that only these two touch.
  // Decide: 0 accepts; any other status refuses the upgrade with it. Lines
  // added to answer go into the accepting answer.
  virtual int Decide(const websocket::HandshakeRequest& req, http::Header& answer) = 0;
  virtual void Accepted(std::unique_ptr<websocket::Conn> conn, websocket::HandshakeRequest req) = 0;

 private:
  void AcceptLoop();

  bool tls_ = false;
  std::unique_ptr<websocket::Listener> listener_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace vexo::support
