/*
 * Plays a camera's event stream behind one loopback port, where Front relays each TCP connection
 * to the camera double's HTTP port or to this object's own WebSocket port. A client fetches a
 * token over HTTP and presents it in the WebSocket handshake, which Decide checks. Accepted then
 * starts a reader thread that records the first message as the subscription, answers it and,
 * unless an error is scripted, marks the connection as subscribed, so that pushes reach it. mu_
 * guards the tokens, subscriptions, counters and live connections; Front has a lock of its own for
 * its sockets and threads.
 */
#include "tests/fakes/events/camera_events.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "lib/platform/http/http.h"
#include "tests/fakes/encoding.h"

namespace vexo::fakes {

// Passes each TCP connection whole to one of two loopback ports, chosen by the
// start of its first request.
struct CameraEvents::Front {
  int fd = -1;
  uint16_t port = 0;
  uint16_t http_port = 0;
  uint16_t ws_port = 0;
  std::thread acceptor;
  std::mutex mu;
  // The sockets pumps are using, kept so that Stop can shut them down and wake blocked threads;
  // closing them is left to Forget.
  std::set<int> open;
  std::set<int> events;                                // agent side of the event connections
  std::map<int, std::chrono::milliseconds> hang_asked;  // by agent side: the trickle period
  size_t hung = 0;
  std::vector<std::thread> pumps;
  std::atomic<bool> stopping{false};

  static int Dial(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      return -1;
    }
    return s;
  }

  errors::Result<void> Start() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port zero lets the kernel pick a free port, which getsockname then writes back into the
    // address.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return errors::Fail(errors::Error::New(std::string("front: ") + std::strerror(errno)));
    }
    port = ntohs(a.sin_port);
    acceptor = std::thread([this] { Accept(); });
    return errors::Ok();
  }

  void Accept() {
    for (;;) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) {
        if (stopping) return;
        continue;
      }
      std::lock_guard l(mu);
      // Checked again under the lock for a connection accepted just as Stop begins: it is closed
      // here instead of getting a pump.
      if (stopping) {
        close(c);
        return;
      }
      open.insert(c);
      pumps.emplace_back([this, c] { Pump(c); });
    }
  }

  void Pump(int c) {
    std::string head;
    char buf[65536];
    // Gathers the request head up to its blank line, or about 64 KiB without one. Bytes read past
    // the blank line stay in head and are forwarded with it.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < sizeof buf) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return Forget(c, -1);
      head.append(buf, static_cast<size_t>(n));
    }
    // Only the first request decides; later ones on a kept-alive connection go to the same port.
    const bool ws = head.rfind("GET /vapix/ws-data-stream", 0) == 0;
    int b = Dial(ws ? ws_port : http_port);
    if (b < 0) return Forget(c, -1);
    {
      std::lock_guard l(mu);
      open.insert(b);
      if (ws) events.insert(c);
    }
    // send with MSG_NOSIGNAL: a peer that has gone must not end the process with SIGPIPE.
    if (send(b, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return Forget(c, b);
    pollfd p[2] = {{c, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
      // The 200 ms limit lets an idle connection notice a requested hang or a stop.
      if (poll(p, 2, 200) < 0 || stopping) break;
      std::optional<std::chrono::milliseconds> hang;
      {
        std::lock_guard l(mu);
        if (auto it = hang_asked.find(c); it != hang_asked.end()) {
          hang = it->second;
          hang_asked.erase(it);
          ++hung;
        }
      }
      if (hang) {
        HangOne(c, b, *hang);
        break;
      }
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        // A hang-up is also met with a read: bytes still buffered are passed on first, and only
        // then does read return 0 and end the relay.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          done = true;
          break;
        }
        const int to = p[1 - i].fd;
        // send may take only part: if 600 of 1000 bytes go out, off becomes 600 and the next round
        // sends the other 400.
        for (ssize_t off = 0; off < n;) {
          ssize_t w = send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
      if (done) break;
    }
    Forget(c, b);
  }

  // The camera hangs mid-message: the head of a 200,000-byte text frame and its
  // first 10 bytes reach the agent, then nothing, or one more byte each trickle
  // period; the socket stays open and whatever either side sends is dropped,
  // until the agent closes it.
  void HangOne(int c, int b, std::chrono::milliseconds trickle) {
    constexpr uint64_t kFrameBytes = 200000;
    // 0x81 marks a final text frame and 127 announces a 64-bit length, high byte first: 200000 is
    // 0x030D40, so the length bytes are five zeros, then 03 0D 40. The mask bit stays clear, as it
    // must in frames from a server.
    std::string bytes = {static_cast<char>(0x81), static_cast<char>(127)};
    for (int i = 7; i >= 0; --i) bytes += static_cast<char>((kFrameBytes >> (8 * i)) & 0xff);
    bytes += std::string(10, 'x');
    if (send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return;
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + trickle;
    char buf[65536];
    pollfd p[2] = {{c, POLLIN, 0}, {b, POLLIN, 0}};
    while (!stopping) {
      int wait = 200;
      if (trickle.count() > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        // Sleeps no longer than until the next byte is due: 50 ms left waits 50, an overdue byte
        // waits 0, and 900 ms left waits 200 so that a stop is still noticed.
        wait = static_cast<int>(std::clamp<int64_t>(left, 0, 200));
      }
      if (poll(p, 2, wait) < 0) return;
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (read(c, buf, sizeof buf) <= 0) return;  // the agent gave up
      }
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        // poll skips negative descriptors, so a closed server side no longer wakes the loop while
        // the agent's side stays open. Forget still closes b itself.
        if (read(b, buf, sizeof buf) <= 0) p[1].fd = -1;
      }
      if (trickle.count() > 0 && Clock::now() >= next) {
        if (send(c, "x", 1, MSG_NOSIGNAL) != 1) return;
        next += trickle;
      }
    }
  }

  // Only leaves a request for each event connection open now; its pump acts on it at the next
  // wake-up. Connections made later are not affected.
  void Hang(std::chrono::milliseconds trickle) {
    std::lock_guard l(mu);
    for (int c : events) hang_asked[c] = trickle;
  }

  // b is -1 when no server side was opened. Closing and erasing under one lock keeps Stop, which
  // walks the set under it too, from shutting down a number that was closed and reused.
  void Forget(int c, int b) {
    std::lock_guard l(mu);
    events.erase(c);
    hang_asked.erase(c);
    for (int s : {c, b}) {
      if (s < 0) continue;
      shutdown(s, SHUT_RDWR);
      close(s);
      open.erase(s);
    }
  }

  void Stop() {
    if (stopping.exchange(true)) return;
    shutdown(fd, SHUT_RDWR);
    close(fd);
    // Joined before the pumps are collected, so that none can be added after the swap.
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::thread> all;
    {
      std::lock_guard l(mu);
      for (int s : open) shutdown(s, SHUT_RDWR);
      all.swap(pumps);
    }
    // Joined without the lock, because each pump needs it in Forget before it can end.
    for (auto& t : all) t.join();
  }
};

CameraEvents::CameraEvents(CameraDouble& camera, CameraDouble::Access access) : camera_(camera) {
  camera_.On(
      "GET", "axis-cgi/wssession.cgi",
      [this](http::ResponseWriter& w, http::Request&) {
        std::string token = RandomHex(16);
        int status;
        {
          std::lock_guard l(mu_);
          status = token_status_;
          // Stored whatever the scripted status, and earlier tokens stay valid.
          tokens_.push_back(token);
        }
        w.Headers().Set("Content-Type", "text/plain");
        w.WriteHeader(status);
        (void)w.Write(token + "\n");
      },
      access);
  camera_.On("GET", "axis-cgi/factorydefault.cgi", Answer{200, "text/plain", "OK\n", {}}, access);
}

CameraEvents::~CameraEvents() { Stop(); }

errors::Result<void> CameraEvents::Start() {
  if (auto r = StartAccepting(std::nullopt); !r) return r;
  front_ = std::make_unique<Front>();
  auto http = http::URL::Parse(camera_.URL());
  // The camera double's URL must already carry its port here, as stoi throws on text without a
  // number.
  front_->http_port = static_cast<uint16_t>(std::stoi(http->Port()));
  front_->ws_port = Port();
  return front_->Start();
}

void CameraEvents::Stop() {
  StopAccepting();
  Drop();
  std::vector<std::shared_ptr<Live>> all;
  {
    std::lock_guard l(mu_);
    // Moved out under the lock but joined without it: a reader may need mu_ on its way out, and
    // joining it with the lock held would deadlock.
    all.swap(live_);
  }
  for (auto& lv : all) {
    lv->conn->Close();
    if (lv->reader.joinable()) lv->reader.join();
  }
  if (front_) front_->Stop();
}

std::string CameraEvents::URL() const { return "http://127.0.0.1:" + std::to_string(front_ ? front_->port : 0); }

void CameraEvents::SetTokenStatus(int status) {
  std::lock_guard l(mu_);
  token_status_ = status;
}

void CameraEvents::SetConfigError(int code, std::string message) {
  std::lock_guard l(mu_);
  config_error_code_ = code;
  config_error_message_ = std::move(message);
}

std::vector<std::string> CameraEvents::IssuedTokens() const {
  std::lock_guard l(mu_);
  return tokens_;
}

std::vector<CameraEvents::Subscription> CameraEvents::Subscriptions() const {
  std::lock_guard l(mu_);
  return subs_;
}

bool CameraEvents::WaitForSubscriptions(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  // The count runs over the object's whole life, so waiting for a second subscription after a
  // reconnect takes n = 2. The result is false if the limit passes first.
  return cv_.wait_for(l, limit, [&] { return subs_.size() >= n; });
}

size_t CameraEvents::Connections() const {
  std::lock_guard l(mu_);
  return connections_;
}

size_t CameraEvents::Pings() const {
  std::lock_guard l(mu_);
  return pings_;
}

bool CameraEvents::WaitForPings(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] { return pings_ >= n; });
}

size_t CameraEvents::Push(const std::string& text) {
  // The targets are copied under the lock and written to without it, so a slow write does not
  // block the readers. The shared pointers keep each connection alive even if Stop empties live_
  // meanwhile.
  std::vector<std::shared_ptr<Live>> to;
  {
    std::lock_guard l(mu_);
    for (auto& lv : live_) {
      if (lv->subscribed) to.push_back(lv);
    }
  }
  size_t sent = 0;
  for (auto& lv : to) {
    if (lv->conn->WriteMessage(websocket::MessageType::Text, text)) ++sent;
  }
  return sent;
}

void CameraEvents::PushBatch(const std::vector<std::string>& texts) {
  std::vector<std::shared_ptr<Live>> to;
  {
    std::lock_guard l(mu_);
    for (auto& lv : live_) {
      if (lv->subscribed) to.push_back(lv);
    }
  }
  struct Left {
    std::mutex mu;
    std::condition_variable cv;
    size_t n = 0;
  };
  // Shared with the callbacks, since one may still run after the 30-second wait has given up and
  // this function has returned.
  auto left = std::make_shared<Left>();
  // Set in full before the first write is queued: 2 connections and 3 texts make 6, and the sixth
  // callback wakes the wait. With no connection it is 0 and the wait ends at once.
  left->n = to.size() * texts.size();
  for (auto& lv : to) {
    for (const auto& t : texts) {
      lv->conn->WriteMessageAsync(websocket::MessageType::Text, t, [left](Result<void>) {
        std::lock_guard l(left->mu);
        if (--left->n == 0) left->cv.notify_all();
      });
    }
  }
  std::unique_lock l(left->mu);
  left->cv.wait_for(l, std::chrono::seconds(30), [&] { return left->n == 0; });
}

std::string CameraEvents::Notification(const std::string& topic, const nlohmann::json& source,
                                       const nlohmann::json& data) {
  nlohmann::json m = {{"apiVersion", "1.0"},
                      {"method", "events:notify"},
                      {"params",
                       {{"notification",
                         {{"timestamp", 1700000000000},
                          {"topic", topic},
                          {"message", {{"source", source}, {"key", nlohmann::json::object()}, {"data", data}}}}}}}};
  return m.dump();
}

void CameraEvents::Hang(std::chrono::milliseconds trickle) {
  if (front_) front_->Hang(trickle);
}

size_t CameraEvents::Hung() const {
  if (!front_) return 0;
  std::lock_guard l(front_->mu);
  return front_->hung;
}

void CameraEvents::Drop() {
  std::lock_guard l(mu_);
  // The closed connections stay in live_, because Stop still has to join their readers.
  for (auto& lv : live_) {
    lv->conn->Close();
    lv->subscribed = false;
  }
}

// Returns 0 for a valid handshake, otherwise the HTTP status for the refusal: 404 for another
// path, 400 for other sources, 401 for an unknown token. A token is not used up, so a client can
// reconnect with it.
int CameraEvents::Decide(const websocket::HandshakeRequest& req, http::Header&) {
  auto u = http::URL::ParseRequestURI(req.target);
  if (!u || u->path != "/vapix/ws-data-stream") return 404;
  auto q = u->Query();
  if (q.Get("sources") != "events") return 400;
  std::lock_guard l(mu_);
  for (const auto& t : tokens_) {
    if (q.Get("wssession") == t) return 0;
  }
  return 401;
}

void CameraEvents::Accepted(std::unique_ptr<websocket::Conn> conn, websocket::HandshakeRequest req) {
  auto lv = std::make_shared<Live>();
  lv->conn = std::move(conn);
  lv->conn->SetPingHandler([this](std::string_view) {
    {
      std::lock_guard l(mu_);
      ++pings_;
    }
    cv_.notify_all();
  });
  // Held until the reader is assigned, so that Stop cannot take an entry from live_ whose thread
  // is not yet in place.
  std::lock_guard l(mu_);
  ++connections_;
  live_.push_back(lv);
  lv->reader = std::thread([this, lv, target = req.target] {
    auto first = lv->conn->ReadMessage();
    if (!first) return;
    // With exceptions off, text that is not JSON becomes a discarded value; it is still recorded,
    // and answered with an empty context.
    nlohmann::json request = nlohmann::json::parse(first->data, nullptr, false);
    int code;
    std::string message;
    {
      std::lock_guard l(mu_);
      subs_.push_back({target, request});
      code = config_error_code_;
      message = config_error_message_;
    }
    nlohmann::json answer = {{"apiVersion", "1.0"},
                             {"context", request.is_object() ? request.value("context", "") : ""},
                             {"method", "events:configure"}};
    if (code != 0) {
      answer["error"] = {{"code", code}, {"message", message}};
    } else {
      answer["data"] = nlohmann::json::object();
    }
    (void)lv->conn->WriteMessage(websocket::MessageType::Text, answer.dump());
    {
      std::lock_guard l(mu_);
      // Set after the answer is written, so that no push goes out ahead of it; with a scripted
      // error it stays false and pushes skip this connection.
      lv->subscribed = code == 0;
    }
    cv_.notify_all();
    // Later messages are read and dropped until a read fails, which ends the thread.
    while (lv->conn->ReadMessage()) {
    }
    std::lock_guard l(mu_);
    lv->subscribed = false;  // the agent closed it
  });
}

}  // namespace vexo::fakes
