// Threads: Start and Stop come from any task. An attempt's token request and dial
// run as one pool job; after the dial everything (the filter exchange, the reads,
// the handler) runs in callbacks on the runtime, and the pause before the next
// attempt is a runtime timer. mu guards conn, handler, running, timer, pinger,
// heard and the attempt counter; a callback of an older connection finds its
// connection no longer current and does nothing. The ping timer lives on the
// stream's own strand, so its waits and its cancellation never overlap.
#include "src/application/events/axis/event_stream.h"

#include <atomic>
#include <chrono>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <nlohmann/json.hpp>

#include "lib/camlib/vapix/json_api.h"
#include "lib/camlib/vapix/operations.h"
#include "lib/platform/format/format.h"
#include "lib/platform/gojson/fields.h"
#include "lib/platform/http/http.h"
#include "lib/platform/logging/repeat.h"
#include "lib/platform/runtime/asio_runtime.h"
#include "lib/platform/strings/strings.h"
#include "lib/platform/websocket/websocket.h"
#include "src/logger/logger.h"

namespace vexo::axis {

namespace {

using nlohmann::json;

// The answer to the filter request as far as it is used: its "error" member.
struct ConfigResponse {
  vapix::APIError error;
};

Result<ConfigResponse> ParseConfigResponse(std::string_view bytes) {
  json j = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded()) return errors::Fail(Error::New("invalid JSON"));
  ConfigResponse out;
  gojson::FieldReader r("ConfigResponse.");
  if (r.Whole(j, "axis.ConfigResponse")) {
    vapix::ReadEnvelope(r, j, "axis.ConfigError", out.error);
  }
  if (!r.ok()) return errors::Fail(r.Err());
  return out;
}

std::string Redact(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "[redacted]");
  }
  return text;
}

class WrappedConn : public WSConnection {
 public:
  explicit WrappedConn(std::unique_ptr<websocket::Conn> c) : c_(std::move(c)) {}
  void Close() override { c_->Close(); }
  void ReadMessageAsync(std::function<void(Result<std::string>)> cb) override {
    c_->ReadMessageAsync([cb = std::move(cb)](Result<websocket::Message> m) {
      if (!m) return cb(errors::Fail(m.error()));
      cb(std::move(m->data));
    });
  }
  void WriteTextAsync(std::string text, std::function<void(Result<void>)> cb) override {
    c_->WriteMessageAsync(websocket::MessageType::Text, std::move(text), std::move(cb));
  }
  void WritePingAsync(std::function<void(Result<void>)> cb) override { c_->WritePingAsync("", std::move(cb)); }
  void SetPongHandler(std::function<void()> fn) override {
    c_->SetPongHandler([fn = std::move(fn)](std::string_view) { fn(); });
  }
  void SetReadDeadline(std::chrono::steady_clock::time_point t) override { c_->SetReadDeadline(t); }

 private:
  std::unique_ptr<websocket::Conn> c_;
};

}  // namespace

Result<EventResponse> ParseEventResponse(std::string_view bytes) {
  json j = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded()) return errors::Fail(Error::New("invalid character in event message"));
  EventResponse r;
  gojson::FieldReader top("EventResponse.");
  if (top.Whole(j, "axis.EventResponse")) {
    top.Text(j, "apiVersion", r.APIVersion);
    top.Text(j, "method", r.Method);
    const json* params = top.Object(j, "params", "axis.EventParams");
    gojson::FieldReader inParams = top.In("params");
    if (const json* n = params ? inParams.Object(*params, "notification", "axis.EventNotification") : nullptr) {
      EventNotification& note = r.Notification;
      gojson::FieldReader inNote = inParams.In("notification");
      inNote.Int64(*n, "timestamp", note.Timestamp);
      inNote.Text(*n, "topic", note.Topic);
      if (const json* m = inNote.Object(*n, "message", "axis.EventMessage")) {
        gojson::FieldReader inMessage = inNote.In("message");
        inMessage.TextMap(*m, "source", note.Message.Source);
        inMessage.TextMap(*m, "key", note.Message.Key);
        inMessage.TextMap(*m, "data", note.Message.Data);
      }
    }
  }
  if (!top.ok()) return errors::Fail(top.Err());
  return r;
}

Result<std::string> ExtractIPAddressFromEvent(const EventNotification* n) {
  if (!n) return errors::Fail(Error::New("notification is nil"));
  if (n->Topic != NetworkAddressAddedTopic) {
    return errors::Fail(Error::New(Sprintf("not a network address event, topic: %s", n->Topic)));
  }
  auto it = n->Message.Data.find("address");
  if (it == n->Message.Data.end()) return errors::Fail(Error::New("address field missing in event data"));
  return it->second;
}

RealWSDialer::RealWSDialer(std::chrono::nanoseconds handshakeTimeout, std::shared_ptr<runtime::Runtime> rt,
                           uint64_t readLimit)
    : handshakeTimeout_(handshakeTimeout), rt_(std::move(rt)), readLimit_(readLimit) {}

Result<std::unique_ptr<WSConnection>> RealWSDialer::Dial(const Context& ctx, const std::string& url) {
  websocket::DialOptions o;
  o.handshake_timeout = std::chrono::duration_cast<websocket::Clock::duration>(handshakeTimeout_);
  o.runtime = rt_;
  auto c = websocket::Conn::Dial(ctx, url, o);
  if (!c) return errors::Fail(c.error());
  (*c)->SetReadLimit(readLimit_);
  return std::unique_ptr<WSConnection>(std::make_unique<WrappedConn>(std::move(*c)));
}

std::string EventStreamConfig::GetURL() const {
  if (!DeviceRequester) return "";
  auto u = http::URL::Parse(DeviceRequester->URL({}));
  if (!u || u->host.empty()) return "";
  return Sprintf("%s://%s/vapix/ws-data-stream?sources=events", TLSEnabled ? "wss" : "ws", u->host);
}

Option WithDeviceRequester(std::shared_ptr<devicerequester::Requester> r) {
  return [r](EventStreamConfig& c) { c.DeviceRequester = r; };
}
Option WithTLS(bool on) {
  return [on](EventStreamConfig& c) { c.TLSEnabled = on; };
}
Option WithReconnectInterval(std::chrono::nanoseconds d) {
  return [d](EventStreamConfig& c) { c.ReconnectInterval = d; };
}
Option WithStallTimeout(std::chrono::nanoseconds d) {
  return [d](EventStreamConfig& c) { c.StallTimeout = d; };
}
Option WithEventTopic(std::string topic) {
  return [topic](EventStreamConfig& c) { c.EventTopic = topic; };
}
Option WithEventContentFilter(std::string filter) {
  return [filter](EventStreamConfig& c) { c.EventContentFilter = filter; };
}

struct EventStream::State : std::enable_shared_from_this<State> {
  EventStreamConfig config;
  Context ctx;
  CancelFunc cancel;
  std::shared_ptr<runtime::Runtime> rt;
  std::shared_ptr<task::Pool> pool;
  std::shared_ptr<WSDialer> dialer;
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  std::optional<Strand> strand;  // the ping timers'

  std::mutex mu;
  std::shared_ptr<WSConnection> conn;
  EventHandler handler;
  bool running = false;
  std::shared_ptr<boost::asio::steady_timer> timer;
  std::shared_ptr<boost::asio::steady_timer> pinger;  // the current connection's
  // When the current connection last gave a sign of life (a message or a pong),
  // as steady_clock ticks: written by its reads and pongs, read by its ping timer.
  using Heard = std::atomic<std::chrono::steady_clock::rep>;
  std::shared_ptr<Heard> heard;
  // Messages the stream cannot decode come one after another when they come at
  // all: one line per interval with their count.
  logging::RepeatLimiter repeats;

  void Attempt() {
    if (ctx.Done()) return;
    auto self = shared_from_this();
    pool->Submit(ctx, "event-stream", [self](const Context&) { self->ConnectAndConfigure(); });
  }

  void Retry() {
    if (ctx.Done()) return;
    auto self = shared_from_this();
    auto t = std::make_shared<boost::asio::steady_timer>(runtime::IoContext(*rt));
    t->expires_after(config.ReconnectInterval);
    {
      std::lock_guard l(mu);
      timer = t;
    }
    t->async_wait([self, t](const boost::system::error_code& ec) {
      {
        std::lock_guard l(self->mu);
        if (self->timer == t) self->timer.reset();
      }
      if (!ec) self->Attempt();
    });
  }

  Result<std::string> GetSessionToken() {
    std::string token;
    const std::string url = config.DeviceRequester->URL({std::string(vapix::kWSSession.Path)});
    auto reply = config.DeviceRequester->Request(
        ctx, vapix::kWSSession.Method, url, std::nullopt,
        devicerequester::Target::Text([&token](std::string_view body) { token = std::string(strings::TrimSpace(body)); })
            .OnlyStatus(200));
    if (devicerequester::UnexpectedStatus(reply)) {
      return errors::Fail(Errorf("session token request failed with status: %v", reply.Status));
    }
    if (reply.Err) return errors::Fail(Errorf("error getting axis-cgi session token: %v", reply.Err));
    return token;
  }

  Result<std::shared_ptr<WSConnection>> Connect() {
    if (!config.DeviceRequester) return errors::Fail(Error::New("no device requester"));
    auto token = GetSessionToken();
    if (!token) return errors::Fail(token.error());
    const std::string base = config.GetURL();
    logger::Debug("connecting to WebSocket", {logger::String("url", base)});
    auto c = dialer->Dial(ctx, Sprintf("%s&wssession=%s", base, *token));
    if (!c) {
      // The token is a credential: no error that may be logged carries it.
      return errors::Fail(Error::New("websocket dial error: " + Redact(c.error().What(), *token)));
    }
    return std::shared_ptr<WSConnection>(std::move(*c));
  }

  void ConnectAndConfigure() {
    if (ctx.Done()) return;
    auto c = Connect();
    if (!c) {
      logger::Error(ctx, "failed to connect to Axis device", {logger::Err(c.error())});
      return Retry();
    }
    std::shared_ptr<WSConnection> conn_ = *c;
    {
      std::lock_guard l(mu);
      if (!running || ctx.Done()) {
        conn_->Close();
        return;
      }
      conn = conn_;
    }
    KeepAlive(conn_);
    json filter = json::object();
    if (!config.EventTopic.empty()) filter["topicFilter"] = config.EventTopic;
    if (!config.EventContentFilter.empty()) filter["contentFilter"] = config.EventContentFilter;
    nlohmann::ordered_json req;
    req["apiVersion"] = "1.0";
    req["context"] = Sprintf("config-%d", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                                    std::chrono::system_clock::now().time_since_epoch())
                                                                    .count()));
    req["method"] = "events:configure";
    req["params"] = {{"eventFilterList", json::array({filter})}};
    auto self = shared_from_this();
    conn_->WriteTextAsync(req.dump(), [self, conn_](Result<void> w) {
      if (!w) return self->ConfigFailed(conn_, Errorf("error sending config request: %w", w.error()));
      conn_->ReadMessageAsync([self, conn_](Result<std::string> m) { self->OnConfigAnswer(conn_, std::move(m)); });
    });
  }

  // The read deadline is StallTimeout after the last sign of life, a message or a
  // pong. A connection that has been quiet for a third of it is pinged, so a live
  // camera with nothing to tell answers; one that is talking is never pinged, and
  // its ping timer wakes at most once a third of the time-out to see that.
  void KeepAlive(const std::shared_ptr<WSConnection>& c) {
    std::weak_ptr<WSConnection> weak = c;
    const auto stall = config.StallTimeout;
    auto h = std::make_shared<Heard>(0);
    c->SetPongHandler([weak, h, stall] {
      if (auto live = weak.lock()) Touch(*live, *h, stall);
    });
    Touch(*c, *h, stall);
    auto t = std::make_shared<boost::asio::steady_timer>(*strand);
    {
      std::lock_guard l(mu);
      if (conn != c) return;
      pinger = t;
      heard = h;
    }
    std::weak_ptr<State> self = weak_from_this();
    const auto first = std::chrono::steady_clock::now() + QuietPeriod();
    boost::asio::post(*strand, [self, weak, t, h, first] {
      if (auto st = self.lock()) st->ArmPing(weak, t, h, first);
    });
  }

  static void Touch(WSConnection& c, Heard& h, std::chrono::nanoseconds stall) {
    const auto now = std::chrono::steady_clock::now();
    h.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    c.SetReadDeadline(now + stall);
  }

  std::chrono::steady_clock::duration QuietPeriod() const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(config.StallTimeout / 3);
  }

  // On the strand: the timer wakes at `at`; a connection heard from within the
  // quiet period before then is not pinged, and the next look is a quiet period
  // after that sign of life; after a ping it is a quiet period later.
  void ArmPing(const std::weak_ptr<WSConnection>& weak, const std::shared_ptr<boost::asio::steady_timer>& t,
               const std::shared_ptr<Heard>& h, std::chrono::steady_clock::time_point at) {
    using Clock = std::chrono::steady_clock;
    t->expires_at(at);
    std::weak_ptr<State> self = weak_from_this();
    t->async_wait([self, weak, t, h](const boost::system::error_code& ec) {
      if (ec) return;
      auto st = self.lock();
      auto c = weak.lock();
      if (!st || !c) return;
      {
        std::lock_guard l(st->mu);
        if (st->conn != c || st->pinger != t) return;
      }
      const auto quiet = st->QuietPeriod();
      const auto now = Clock::now();
      const Clock::time_point heardAt{Clock::duration(h->load(std::memory_order_relaxed))};
      if (now - heardAt < quiet) return st->ArmPing(weak, t, h, heardAt + quiet);
      // A ping that cannot be written ends the connection, and the read with it.
      c->WritePingAsync(nullptr);
      st->ArmPing(weak, t, h, now + quiet);
    });
  }

  // Under mu: the ping timer of a connection that is let go stops.
  void StopPinger() {
    heard.reset();
    if (!pinger) return;
    boost::asio::post(*strand, [t = pinger] { t->cancel(); });
    pinger.reset();
  }

  void ConfigFailed(const std::shared_ptr<WSConnection>& c, const Error& err) {
    logger::Error("failed to configure event filter", {logger::Err(err)});
    CloseConnection(c);
    Retry();
  }

  void OnConfigAnswer(const std::shared_ptr<WSConnection>& c, Result<std::string> m) {
    if (!m) return ConfigFailed(c, Errorf("error reading config response: %w", m.error()));
    auto answer = ParseConfigResponse(*m);
    if (!answer) return ConfigFailed(c, Errorf("error reading config response: %w", answer.error()));
    if (answer->error.present) {
      return ConfigFailed(c, Errorf("configuration error: %d - %s", answer->error.code, answer->error.message));
    }
    logger::Debug("event filter configured", {logger::String("topic", config.EventTopic),
                                              logger::String("contentFilter", config.EventContentFilter)});
    ReadNext(c);
  }

  void ReadNext(const std::shared_ptr<WSConnection>& c) {
    auto self = shared_from_this();
    c->ReadMessageAsync([self, c](Result<std::string> m) { self->OnMessage(c, std::move(m)); });
  }

  void OnMessage(const std::shared_ptr<WSConnection>& c, Result<std::string> m) {
    EventHandler h;
    std::shared_ptr<Heard> alive;
    {
      std::lock_guard l(mu);
      if (conn != c) return;  // stopped or replaced
      h = handler;
      alive = heard;
    }
    if (!m) {
      logger::Error("failed to read from WebSocket", {logger::Err(m.error())});
      CloseConnection(c);
      return Retry();
    }
    if (ctx.Done()) {
      CloseConnection(c);
      return;
    }
    if (alive) Touch(*c, *alive, config.StallTimeout);
    auto ev = ParseEventResponse(*m);
    if (!ev) {
      repeats.Error(logger::Get(), "failed to parse event data", "", {logger::Err(ev.error())});
    } else if (ev->Method != "events:notify") {
      logger::Debug("received non-event message", {logger::String("method", ev->Method)});
    } else if (h) {
      h(ev->Notification);
    }
    ReadNext(c);
  }

  void CloseConnection(const std::shared_ptr<WSConnection>& c) {
    std::lock_guard l(mu);
    c->Close();
    if (conn == c) {
      conn.reset();
      StopPinger();
    }
    repeats.Flush();
  }
};

std::shared_ptr<EventStream> NewEventStream(const Context& parent, std::vector<Option> opts, Runner runner) {
  auto st = std::make_shared<EventStream::State>();
  auto [ctx, cancel] = context::WithCancel(parent);
  st->ctx = ctx;
  st->cancel = cancel;
  st->rt = runtime::OrDefault(runner.runtime);
  st->pool = task::OrDefault(runner.pool);
  st->strand.emplace(boost::asio::make_strand(runtime::IoContext(*st->rt)));
  st->dialer = runner.dialer ? runner.dialer
                             : std::make_shared<RealWSDialer>(std::chrono::seconds(10), st->rt, MaxEventMessageBytes);
  for (const auto& o : opts) o(st->config);
  return std::shared_ptr<EventStream>(new EventStream(st));
}

EventStream::~EventStream() { Stop(); }

void EventStream::SetEventHandler(EventHandler h) {
  std::lock_guard l(st_->mu);
  st_->handler = std::move(h);
}

Result<void> EventStream::Start() {
  {
    std::lock_guard l(st_->mu);
    if (st_->running) return errors::Fail(Error::New("event stream is already running"));
    if (!st_->handler) return errors::Fail(Error::New("no event handler set"));
    st_->running = true;
  }
  st_->Attempt();
  return errors::Ok();
}

void EventStream::Stop() {
  std::lock_guard l(st_->mu);
  if (!st_->running) return;
  st_->cancel();
  if (st_->conn) {
    st_->conn->Close();
    st_->conn.reset();
  }
  st_->StopPinger();
  st_->repeats.Flush();
  // The reconnect pause ends with the stream too, so shutdown never waits out
  // an interval and a stopped stream never connects again.
  if (st_->timer) {
    auto t = st_->timer;
    boost::asio::post(runtime::IoContext(*st_->rt), [t] { t->cancel(); });
  }
  st_->running = false;
}

const EventStreamConfig& EventStream::Config() const { return st_->config; }

}  // namespace vexo::axis
