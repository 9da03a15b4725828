/*
 * Runs the accept loop behind a WebSocket double. Each attempt passes through Decide during the
 * handshake and, if it succeeds, through Accepted on the loop's thread. A refused or failed
 * attempt just leads to the next one, until the context is cancelled.
 */
#include "tests/support/websocket_double.h"

#include "tests/support/loopback.h"

namespace vexo::support {

WebSocketDouble::~WebSocketDouble() { StopAccepting(); }

Result<void> WebSocketDouble::StartAccepting(std::optional<websocket::ServerTLS> tls) {
  tls_ = tls.has_value();
  auto l = websocket::Listener::Listen(kLoopback, 0, std::move(tls));
  if (!l) return errors::Fail(l.error());
  listener_ = std::move(*l);
  std::tie(ctx_, cancel_) = context::WithCancel(Context::Background());
  thread_ = std::thread([this] { AcceptLoop(); });
  return {};
}

void WebSocketDouble::StopAccepting() {
  // Cancelling precedes closing, so that when Accept fails the loop finds the context done and
  // returns instead of trying again.
  if (cancel_) cancel_();
  if (listener_) listener_->Close();
  if (thread_.joinable()) thread_.join();
}

std::string WebSocketDouble::URL(std::string_view path) const {
  return std::string(tls_ ? "wss" : "ws") + "://" + kLoopback + ":" + std::to_string(Port()) + std::string(path);
}

void WebSocketDouble::AcceptLoop() {
  while (!ctx_.Done()) {
    http::Header answer;
    websocket::HandshakeRequest seen;
    auto c = listener_->Accept(
        ctx_, [&](const websocket::HandshakeRequest& req) { return Decide(req, answer); }, &seen, &answer);
    if (!c) {
      if (ctx_.Done()) return;
      continue;  // refused, or a handshake that failed
    }
    Accepted(std::move(*c), std::move(seen));
  }
}

}  // namespace vexo::support
