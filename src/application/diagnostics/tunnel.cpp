// Threads: every field of Impl marked "strand" is touched only on the tunnel's
// strand of the I/O runtime. The cloud connection runs on that same strand, so a
// message goes from one socket to the other without changing hands: its
// callbacks touch the tunnel directly, and reads and writes start at once. Open,
// OpenProxySession and IsDeviceHealthy run on the caller's thread and wait
// through the runtime's bridge.
#include "src/application/diagnostics/tunnel.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "lib/platform/format/format.h"
#include "lib/platform/http/http.h"
#include "lib/platform/logging/repeat.h"
#include "lib/platform/runtime/asio_runtime.h"
#include "lib/platform/runtime/await.h"
#include "lib/platform/strings/strings.h"
#include "lib/platform/uuid/uuid.h"
#include "lib/platform/websocket/websocket.h"
#include "lib/platform/websocket/websocket_asio.h"
#include "src/infrastructure/endpoints/endpoints.h"
#include "src/infrastructure/utils/recover.h"

namespace vexo::application_diagnostics {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr size_t kMaxShutdownSignals = 5;
constexpr size_t kSessionCacheSize = 64;
// Bytes from the cloud that may wait for one local connection.
constexpr size_t kLocalBacklog = 64 * 1024;
// Bytes read from one local connection that may wait to be written to the cloud.
// Reading goes on while earlier reads are still on their way, so that their
// messages queue up and leave together.
constexpr size_t kRelayWindow = 64 * 1024;


// The TLS settings of every local connection: the peer is always this device, so
// its certificate is not checked; client sessions are kept (64 at most, by local
// address) so that reconnects resume.
class LocalTLS {
 public:
  static LocalTLS& Get() {
    static LocalTLS* t = new LocalTLS();
    return *t;
  }
  ssl::context& Context() { return ctx_; }

  // Before the handshake: resume a session kept for key.
  void Prepare(SSL* s, const std::string* key) {
    SSL_set_app_data(s, const_cast<std::string*>(key));
    std::lock_guard l(mu_);
    auto it = sessions_.find(*key);
    if (it != sessions_.end()) SSL_set_session(s, it->second);
  }
  // The session cache is left before the SSL object goes.
  static void Forget(SSL* s) { SSL_set_app_data(s, nullptr); }

 private:
  LocalTLS() : ctx_(ssl::context::tls_client) {
    ctx_.set_verify_mode(ssl::verify_none);
    SSL_CTX* c = ctx_.native_handle();
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(c, &LocalTLS::OnNewSession);
  }
  static int OnNewSession(SSL* s, SSL_SESSION* sess) {
    auto* key = static_cast<std::string*>(SSL_get_app_data(s));
    if (!key) return 0;
    auto& self = Get();
    std::lock_guard l(self.mu_);
    auto it = self.sessions_.find(*key);
    if (it != self.sessions_.end()) {
      SSL_SESSION_free(it->second);
      it->second = sess;
      return 1;
    }
    if (self.sessions_.size() >= kSessionCacheSize) {
      SSL_SESSION_free(self.sessions_.begin()->second);
      self.sessions_.erase(self.sessions_.begin());
    }
    self.sessions_.emplace(*key, sess);
    return 1;  // the cache keeps the reference
  }

  ssl::context ctx_;
  std::mutex mu_;
  std::map<std::string, SSL_SESSION*> sessions_;
};

// The port of "localhost:<port>", or nothing for any other address.
std::optional<uint16_t> LocalPort(const std::string& deviceIP) {
  static constexpr std::string_view kHost = "localhost:";
  if (deviceIP.rfind(kHost, 0) != 0) return std::nullopt;
  std::string_view p = std::string_view(deviceIP).substr(kHost.size());
  int v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || end != p.data() + p.size() || v < 1 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// "localhost" is the loopback interface, tried as IPv4 first, then IPv6; no name
// service is asked.
std::vector<tcp::endpoint> Loopback(uint16_t port) {
  return {tcp::endpoint(asio::ip::address_v4::loopback(), port), tcp::endpoint(asio::ip::address_v6::loopback(), port)};
}

Error DialErr(const std::string& addr, const error_code& ec) {
  return Error::New("dial tcp " + addr + ": connect: " + ec.message());
}

bool IsClosedError(const error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}
bool IsEOF(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

// A port header's value: a decimal integer (an optional sign, digits only) in
// the 32-bit range, refused with the texts of strings::Atoi.
Result<int> PortOf(const std::string& s) {
  auto n = strings::Atoi(s);
  if (!n) return errors::Fail(n.error());
  if (*n > INT32_MAX || *n < INT32_MIN) {
    return errors::Fail(Error::New(Sprintf("strconv.Atoi: parsing %q: value out of range", s)));
  }
  return static_cast<int>(*n);
}

}  // namespace

// One local connection; lives on the tunnel's strand.
struct LocalConn {
  LocalConn(asio::strand<asio::io_context::executor_type> ex, uint8_t id, bool tls, std::string key)
      : id(id), key(std::move(key)) {
    if (tls) {
      stream.emplace(ex, LocalTLS::Get().Context());
    } else {
      plain.emplace(ex);
    }
  }
  ~LocalConn() {
    if (stream) LocalTLS::Forget(stream->native_handle());
  }
  tcp::socket& Socket() { return stream ? stream->next_layer() : *plain; }
  template <class F>
  void ReadSome(asio::mutable_buffer b, F&& f) {
    if (stream) {
      stream->async_read_some(b, std::forward<F>(f));
    } else {
      plain->async_read_some(b, std::forward<F>(f));
    }
  }
  template <class F>
  void WriteAll(asio::const_buffer b, F&& f) {
    if (stream) {
      asio::async_write(*stream, b, std::forward<F>(f));
    } else {
      asio::async_write(*plain, b, std::forward<F>(f));
    }
  }
  error_code CloseSocket() {
    error_code ec;
    if (closed) return ec;
    closed = true;
    error_code ignore;
    Socket().shutdown(tcp::socket::shutdown_both, ignore);
    Socket().close(ec);
    return ec;
  }

  uint8_t id;
  std::string key;  // the session-cache key
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> stream;
  bool closed = false;
  // Bytes from the cloud: on their way (out) and waiting behind them (pending).
  std::string out;
  std::string pending;
  bool writing = false;
  bool paused_reading = false;  // the cloud is not read until pending drains
  // Bytes read from the local side whose messages are not yet written, and whether
  // reading waits for them.
  size_t relaying = 0;
  bool relay_paused = false;
  // One read takes what the local side has ready, up to this; it leaves as
  // messages of at most kMaxRelayChunk bytes each, in order, at once.
  static constexpr size_t kReadBytes = 64 * kMaxRelayChunk;
  std::unique_ptr<char[]> buf{new char[kReadBytes]};
};

struct Tunnel::Impl : std::enable_shared_from_this<Tunnel::Impl> {
  explicit Impl(TunnelOptions o)
      : opt(std::move(o)),
        rt(runtime::OrDefault(opt.runtime)),
        strand(asio::make_strand(runtime::IoContext(*rt))),
        ping(strand),
        watch(strand) {}

  TunnelOptions opt;
  std::shared_ptr<runtime::Runtime> rt;
  asio::strand<asio::io_context::executor_type> strand;
  // Set before start, read-only afterwards.
  std::unique_ptr<websocket::Conn> ws;
  std::string device_ip;
  uint16_t local_port = 0;
  bool local_tls = false;
  logger::LoggerPtr log, readLog, relayLog, pingLog;
  // A relay that sends one empty message after another gets one line per
  // interval with their count.
  logging::RepeatLimiter repeats;

  std::atomic<bool> started{false};
  std::atomic<bool> closed{false};
  std::atomic<int> local_count{0};

  // strand
  std::array<std::shared_ptr<LocalConn>, 256> conns{};
  std::string in_msg;  // the message being written to its local connection
  // Local connections whose bytes from the cloud wait for the cloud connection's
  // read to run dry (then they leave in one write each).
  std::vector<std::shared_ptr<LocalConn>> deferred;
  asio::steady_timer ping;
  Clock::time_point tick_base{};
  bool ping_in_flight = false;
  asio::steady_timer watch;
  std::function<void()> watch_fn;
  bool watch_fired = false;
  size_t signals = 0;

  // ---- start ----
  void Start(std::unique_ptr<websocket::Conn> c) {
    ws = std::move(c);
    started = true;
    auto self = shared_from_this();
    std::weak_ptr<Impl> weak = self;
    // Called on the strand, from within the connection's read.
    ws->SetReadWaitHandler([weak] {
      if (auto s = weak.lock()) s->FlushDeferred();
    });
    asio::post(strand, [self] {
      if (self->closed) return;
      self->tick_base = Clock::now();
      self->ArmPing();
      self->ReadNext();
    });
  }

  // ---- reading ----
  void ReadNext() {
    auto self = shared_from_this();
    ws->ReadMessageAsync([self](Result<websocket::Message> m) {
      utils::RecoverAndLog("Tunnel.ReadRequest", [&] { self->OnMessage(std::move(m)); });
    });
  }

  void OnMessage(Result<websocket::Message> m) {
    if (!m) {
      FlushDeferred();
      repeats.Flush();
      if (closed) {
        readLog->Debug("websocket closed", {logger::Err(m.error())});
      } else {
        readLog->Error("failed to read", {logger::Err(m.error())});
      }
      Signal();
      return;
    }
    if (readLog->Enabled(logging::Level::Debug)) readLog->Debug("reset ping ticker");
    tick_base = Clock::now();
    if (m->data.empty()) {
      repeats.Log(readLog, logging::Level::Warn, "received empty message, ignoring", "", {});
      return ReadNext();
    }
    in_msg = std::move(m->data);
    const uint8_t id = static_cast<uint8_t>(in_msg[0]);
    if (auto c = conns[id]) return WriteLocal(c);
    Connect(id);
  }

  void Connect(uint8_t id) {
    auto c = std::make_shared<LocalConn>(strand, id, local_tls, device_ip);
    auto self = shared_from_this();
    auto timer = std::make_shared<asio::steady_timer>(strand);
    auto timed_out = std::make_shared<bool>(false);
    timer->expires_after(opt.ConnectTimeout);
    timer->async_wait([c, timed_out](error_code ec) {
      if (ec) return;
      *timed_out = true;
      c->CloseSocket();
    });
    auto fail = [self, id, timed_out](error_code ec) {
      Error err = *timed_out ? Error::New("dial tcp " + self->device_ip + ": i/o timeout")
                             : DialErr(self->device_ip, ec);
      self->readLog->Error("failed to connect to device", {logger::Int("id", id), logger::Err(err)});
      self->Signal();
    };
    asio::async_connect(c->Socket(), Loopback(local_port), [self, c, timer, fail](error_code ec, const tcp::endpoint&) {
      if (ec) {
        timer->cancel();
        return fail(ec);
      }
      error_code ignore;
      c->Socket().set_option(tcp::no_delay(true), ignore);
      if (!c->stream) {
        timer->cancel();
        return self->Connected(c);
      }
      SSL_set_tlsext_host_name(c->stream->native_handle(), "localhost");
      LocalTLS::Get().Prepare(c->stream->native_handle(), &c->key);
      c->stream->async_handshake(ssl::stream_base::client, [self, c, timer, fail](error_code ec) {
        timer->cancel();
        if (ec) {
          c->CloseSocket();
          return fail(ec);
        }
        self->Connected(c);
      });
    });
  }

  void Connected(std::shared_ptr<LocalConn> c) {
    if (closed) {
      c->CloseSocket();
      return;
    }
    conns[c->id] = c;
    local_count++;
    Relay(c);
    WriteLocal(c);
  }

  // Bytes for a local connection go out in order. While further messages from the
  // cloud are already here, or one write is on its way, later messages for the same
  // connection wait (and leave in one write); they go as soon as the cloud
  // connection's read has to wait for the network. Reading from the cloud goes on
  // until that backlog is full, then waits for it.
  void WriteLocal(const std::shared_ptr<LocalConn>& c) {
    if (in_msg.size() > 1) {
      c->pending.append(in_msg, 1, std::string::npos);
      if (!c->writing) {
        if (c->pending.size() >= kLocalBacklog) {
          FlushLocal(c);
        } else if (c->pending.size() == in_msg.size() - 1) {
          deferred.push_back(c);  // the first bytes held back for it
        }
      }
    }
    if (c->writing && c->pending.size() >= kLocalBacklog) {
      c->paused_reading = true;  // resumed when this backlog has gone out
      return;
    }
    ReadNext();
  }

  void FlushDeferred() {
    auto list = std::move(deferred);
    deferred.clear();
    for (auto& c : list) {
      if (!c->writing && !c->closed && !c->pending.empty()) FlushLocal(c);
    }
  }

  void FlushLocal(const std::shared_ptr<LocalConn>& c) {
    c->writing = true;
    c->out.swap(c->pending);
    c->pending.clear();
    auto self = shared_from_this();
    c->WriteAll(asio::const_buffer(c->out.data(), c->out.size()), [self, c](error_code ec, size_t) {
      c->out.clear();
      if (ec) {
        Error err = Error::New("write: " + ec.message());
        self->readLog->Error("failed writing request to device", {logger::Int("id", c->id), logger::Err(err)});
        c->pending.clear();
      }
      if (!c->pending.empty() && !ec) {
        self->FlushLocal(c);
      } else {
        c->writing = false;
      }
      if (c->paused_reading && c->pending.size() < kLocalBacklog) {
        c->paused_reading = false;
        self->ReadNext();
      }
    });
  }

  // ---- relaying local bytes to the cloud ----
  void Relay(std::shared_ptr<LocalConn> c) {
    auto self = shared_from_this();
    c->ReadSome(asio::mutable_buffer(c->buf.get(), LocalConn::kReadBytes), [self, c](error_code ec, size_t n) {
      utils::RecoverAndLog("Tunnel.WriteResponse", [&] {
        if (ec) {
          if (!IsEOF(ec) && !IsClosedError(ec) && !c->closed) {
            self->relayLog->Error("device connection read error",
                                  {logger::Int("id", c->id), logger::Err(Error::New("read: " + ec.message()))});
          }
          return self->Finish(c);
        }
        // The messages of one read are framed straight from the buffer, together,
        // so that they leave in one write; the callback is the last one's: a
        // failed one closes the connection, so the last one fails too and reports it.
        c->relaying += n;
        self->ws->WriteChunksAsync(websocket::MessageType::Binary, std::string(1, static_cast<char>(c->id)),
                                   std::string_view(c->buf.get(), n), kMaxRelayChunk, [self, c, n](Result<void> r) {
                                     c->relaying -= n;
                                     if (!r) {
                                       // Only the first failure of a connection is news.
                                       if (!c->closed) {
                                         self->relayLog->Error("failed to write response to websocket",
                                                               {logger::Int("id", c->id), logger::Err(r.error())});
                                       }
                                       return self->Finish(c);
                                     }
                                     if (c->closed) return self->Finish(c);
                                     if (c->relay_paused && c->relaying < kRelayWindow) {
                                       c->relay_paused = false;
                                       self->Relay(c);
                                     }
                                   });
        // The buffer's bytes are in the frames now: read on while the window has room.
        if (c->relaying < kRelayWindow) {
          self->Relay(c);
        } else {
          c->relay_paused = true;
        }
      });
    });
  }

  void Finish(const std::shared_ptr<LocalConn>& c) {
    if (relayLog->Enabled(logging::Level::Debug)) relayLog->Debug("closing connection", {logger::Int("id", c->id)});
    if (conns[c->id] == c) {
      conns[c->id].reset();
      local_count--;
    }
    const bool was_closed = c->closed;
    error_code ec = c->CloseSocket();
    if (ec && !was_closed && !IsClosedError(ec)) {
      relayLog->Error("failed to close connection", {logger::Int("id", c->id), logger::Err(Error::New(ec.message()))});
    }
  }

  // ---- pings ----
  void ArmPing() {
    auto self = shared_from_this();
    ping.expires_at(tick_base + opt.PingInterval);
    ping.async_wait([self](error_code ec) {
      if (ec || self->closed) return;
      utils::RecoverAndLog("Tunnel.PingPong", [&] { self->OnTick(); });
    });
  }

  void OnTick() {
    const auto now = Clock::now();
    if (now < tick_base + opt.PingInterval) return ArmPing();  // a message moved it
    tick_base = now;
    ArmPing();
    if (ping_in_flight) return;
    if (pingLog->Enabled(logging::Level::Debug)) pingLog->Debug("ticker expired - writing ping");
    ping_in_flight = true;
    auto self = shared_from_this();
    ws->WritePingAsync("", [self](Result<void> r) {
      self->ping_in_flight = false;
      if (!r && !self->closed) {
        self->pingLog->Error("failed to write ping", {logger::Err(r.error())});
        self->Close();
      }
    });
  }

  // ---- closing and watching ----
  void Close() {
    if (closed.exchange(true)) return;
    auto self = shared_from_this();
    asio::post(strand, [self] {
      self->ping.cancel();
      self->Signal();
      if (self->ws) self->ws->Close();
      for (auto& c : self->conns) {
        if (c) c->CloseSocket();  // their relays end and remove them
      }
    });
  }

  // strand
  void Signal() {
    if (watch_fn && !watch_fired) return Fire();
    if (signals < kMaxShutdownSignals) signals++;
  }
  void Fire() {
    watch_fired = true;
    watch.cancel();
    auto fn = std::move(watch_fn);
    watch_fn = nullptr;
    utils::RecoverAndLog("spawnLocalhostTunnel.background", fn);
  }
};

std::shared_ptr<Tunnel> Tunnel::New(TunnelOptions opt) { return std::shared_ptr<Tunnel>(new Tunnel(std::move(opt))); }

Tunnel::Tunnel(TunnelOptions opt) : impl_(std::make_shared<Impl>(std::move(opt))) {}

Tunnel::~Tunnel() {
  // A tunnel nobody refers to any more cannot be watched or closed: close it now.
  impl_->Close();
}

bool Tunnel::IsOpen() const { return impl_->started && !impl_->closed; }

int Tunnel::LocalConnections() const { return impl_->local_count.load(); }

Result<void> Tunnel::Close() {
  impl_->Close();
  return errors::Ok();
}

void Tunnel::SignalShutdown() {
  auto impl = impl_;
  asio::post(impl->strand, [impl] { impl->Signal(); });
}

void Tunnel::Watch(Clock::duration after, std::function<void()> fn) {
  auto impl = impl_;
  asio::post(impl->strand, [impl, after, fn = std::move(fn)]() mutable {
    impl->watch_fn = std::move(fn);
    impl->watch_fired = false;
    if (impl->signals > 0) {
      impl->signals--;
      return impl->Fire();
    }
    impl->watch.expires_after(after);
    impl->watch.async_wait([impl](error_code ec) {
      if (ec || impl->watch_fired || !impl->watch_fn) return;
      impl->Fire();
    });
  });
}

Result<void> Tunnel::IsDeviceHealthy(const Context& ctx) {
  auto port = LocalPort(DeviceIP);
  if (!port) return errors::Fail(Error::New(Sprintf("refusing local address %q: only localhost ports are relayed", DeviceIP)));
  auto sock = std::make_shared<tcp::socket>(impl_->strand);
  auto out = runtime::Await(
      impl_->strand, ctx, [&](auto done) { asio::async_connect(*sock, Loopback(*port), [done](error_code ec, const tcp::endpoint&) mutable { done(ec); }); },
      [sock] {
        error_code ec;
        sock->close(ec);
      },
      Clock::now() + impl_->opt.ConnectTimeout);
  // The socket is closed on the strand, where it lives.
  asio::post(impl_->strand, [sock] {
    error_code ec;
    sock->close(ec);
  });
  if (out.ctx_ended) return errors::Fail(ctx.Err());
  if (out.timed_out) return errors::Fail(Error::New("dial tcp " + DeviceIP + ": i/o timeout"));
  if (out.ec) return errors::Fail(DialErr(DeviceIP, out.ec));
  return errors::Ok();
}

Result<void> Tunnel::dial(const Context& ctx, const std::string& url, http::Header headers, http::Header* answer) {
  if (!Log) Log = logger::Named("Tunnel");
  auto log = Log->Named("Open");
  auto port = LocalPort(DeviceIP);
  if (!port) {
    Error err = Error::New(Sprintf("refusing local address %q: only localhost ports are relayed", DeviceIP));
    log->Error("RDA connection failed", {logger::Err(err)});
    return errors::Fail(err);
  }
  if (auto h = IsDeviceHealthy(ctx); !h) {
    log->Error("RDA connection failed", {logger::Err(h.error())});
    return errors::Fail(h.error());
  }
  log->Info("RDA connection established");
  websocket::DialOptions o;
  o.handshake_timeout = impl_->opt.DialTimeout;
  o.ca_file = impl_->opt.CAFile;
  o.headers = std::move(headers);
  o.runtime = impl_->rt;
  o.strand = std::make_shared<websocket::Strand>(websocket::Strand{impl_->strand});
  websocket::HandshakeResponse resp;
  auto c = websocket::Conn::Dial(ctx, url, o, &resp);
  if (!c) {
    log->Error("failed to dial RDA tunnel url", {logger::String("url", url), logger::Err(c.error())});
    return errors::Fail(c.error());
  }
  if (answer) *answer = resp.header;
  impl_->device_ip = DeviceIP;
  impl_->local_port = *port;
  impl_->local_tls = DevicePort == 443 || DeviceTLS;
  impl_->log = Log;
  impl_->readLog = Log->Named("ReadRequest");
  impl_->relayLog = Log->Named("WriteResponse");
  impl_->pingLog = Log->Named("PingPong");
  impl_->ws = std::move(*c);
  return errors::Ok();
}

Result<void> Tunnel::Open(const Context& ctx, const http::URL& rdaURL, const std::string& clientIP) {
  http::Header h;
  h.Set("client-ip", clientIP);
  http::Header answer;
  const std::string url = rdaURL.JoinPath({std::string(endpoints::kRemoteAccessTunnel)}).String();
  if (auto r = dial(ctx, url, std::move(h), &answer); !r) return r;
  const std::string text = answer.Get("port");
  auto p = PortOf(text);
  if (!p) {
    Log->Named("Open")->Error("failed to parse port as int", {logger::String("port", text), logger::Err(p.error())});
    impl_->ws->Close();
    impl_->ws.reset();
    return errors::Fail(p.error());
  }
  Port = *p;
  auto c = std::move(impl_->ws);
  impl_->Start(std::move(c));
  return errors::Ok();
}

Result<void> Tunnel::OpenProxySession(const Context& ctx, const http::URL& diagnosticsURL, const std::string& token) {
  const std::string id = uuid::NewV4();
  http::Header h;
  http::SetBearer(h, token);
  auto url = diagnosticsURL.JoinPath({endpoints::ProxyTunnel(id)}).String();
  if (auto r = dial(ctx, url, std::move(h), nullptr); !r) return r;
  ProxyURL = "/api/v2/proxy/diagnostics/tunnel/" + id;
  auto c = std::move(impl_->ws);
  impl_->Start(std::move(c));
  return errors::Ok();
}

}  // namespace vexo::application_diagnostics
