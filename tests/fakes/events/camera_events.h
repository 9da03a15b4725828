// The camera's event side on loopback: "axis-cgi/wssession.cgi" hands out session
// tokens, the event WebSocket "vapix/ws-data-stream" takes subscriptions (each
// recorded, answered with success or a scripted error) and pushes the events a
// test sends, and "axis-cgi/factorydefault.cgi" records a reset.
//
// The camera's HTTP API and its WebSocket share one address, as on a camera: a
// small front on its own port passes each connection to the camera double or to
// the WebSocket endpoint by its first request. Use URL() as the camera's address.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/platform/errors/error.h"
#include "tests/fakes/camera_double.h"
#include "tests/support/websocket_double.h"

namespace vexo::fakes {

class CameraEvents : public support::WebSocketDouble {
 public:
  struct Subscription {
    std::string target;       // the upgrade request's target, session token included
    nlohmann::json request;   // the configure message as sent
  };

  explicit CameraEvents(CameraDouble& camera, CameraDouble::Access access = CameraDouble::Access::Authenticated);
  ~CameraEvents() override;

  // Starts the WebSocket endpoint and the front; the camera double must run.
  errors::Result<void> Start();
  void Stop();
  // "http://127.0.0.1:<front port>"
  std::string URL() const;

  // Scripts: the token answer's status; a configure answer with this error
  // (code 0 for success).
  void SetTokenStatus(int status);
  void SetConfigError(int code, std::string message);

  std::vector<std::string> IssuedTokens() const;
  std::vector<Subscription> Subscriptions() const;
  bool WaitForSubscriptions(size_t n, std::chrono::milliseconds limit) const;
  // Connections that were upgraded (refused attempts not counted).
  size_t Connections() const;
  // Pings received on every connection so far (each is answered with a pong),
  // and a wait for that count to reach n.
  size_t Pings() const;
  bool WaitForPings(size_t n, std::chrono::milliseconds limit) const;

  // Sends one text message on every subscribed connection; how many got it.
  size_t Push(const std::string& text);
  // Sends the messages in order on every subscribed connection without waiting
  // for each; returns once all are written (or failed).
  void PushBatch(const std::vector<std::string>& texts);
  // A notification message of a topic with source and data entries.
  static std::string Notification(const std::string& topic, const nlohmann::json& source, const nlohmann::json& data);
  // Closes every open event connection.
  void Drop();
  // Every open event connection hangs mid-message with its socket open: the
  // head of a 200,000-byte frame and 10 bytes of it, then nothing, or (trickle
  // above 0) one byte more per trickle period; pings go unanswered. Connections
  // made later are served as usual.
  void Hang(std::chrono::milliseconds trickle = std::chrono::milliseconds(0));
  // Connections that have hung so far.
  size_t Hung() const;

 protected:
  int Decide(const websocket::HandshakeRequest& req, http::Header& answer) override;
  void Accepted(std::unique_ptr<websocket::Conn> conn, websocket::HandshakeRequest req) override;

 private:
  struct Front;
  struct Live {
    std::shared_ptr<websocket::Conn> conn;
    bool subscribed = false;
    std::thread reader;
  };

  CameraDouble& camera_;
  std::unique_ptr<Front> front_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int token_status_ = 200;
  int config_error_code_ = 0;
  std::string config_error_message_;
  std::vector<std::string> tokens_;
  std::vector<Subscription> subs_;
  std::vector<std::shared_ptr<Live>> live_;
  size_t connections_ = 0;
  size_t pings_ = 0;
};

}  // namespace vexo::fakes
