#include "lib/platform/websocket/websocket.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "lib/platform/format/format.h"

namespace vexo::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// One blocking call waiting for its completion on the I/O thread.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  error_code ec;
  void Finish(error_code e) {
    std::lock_guard l(mu);
    ec = e;
    done = true;
    cv.notify_all();
  }
  error_code Wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return done; });
    return ec;
  }
};

std::string CloseCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake";
    default: return "";
  }
}

Error MakeCloseError(int code, std::string text) {
  std::string msg = "websocket: close " + std::to_string(code);
  std::string name = CloseCodeName(code);
  if (!name.empty()) msg += " (" + name + ")";
  if (!text.empty()) msg += ": " + text;
  return Error::WithPayload(msg, CloseError{code, std::move(text)});
}

Error TimeoutErr(const char* op) {
  return Error::WithPayload(std::string(op) + ": i/o timeout", TimeoutError{});
}

Error ClosedErr() { return Error::New("use of closed network connection"); }

bool IsPeerGone(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == ssl::error::stream_truncated || ec == beast::http::error::end_of_stream;
}

std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

void CopyHeaders(const bhttp::fields& from, http::Header& to) {
  for (const auto& f : from) to.Add(std::string(f.name_string()), std::string(f.value()));
}

}  // namespace

// The connection's state shared by every blocking call and the I/O thread.
class Conn::Impl : public std::enable_shared_from_this<Conn::Impl> {
 public:
  Impl() : guard_(asio::make_work_guard(ioc_)), rd_timer_(ioc_), wr_timer_(ioc_) {}
  virtual ~Impl() = default;

  void Start() {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void Stop() {
    Close();
    guard_.reset();
    asio::post(ioc_, [this] {
      rd_timer_.cancel();
      wr_timer_.cancel();
    });
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

  // Stream operations, run on the I/O thread.
  virtual void StartRead(beast::flat_buffer& buf, std::function<void(error_code, bool text)> done) = 0;
  virtual void StartWrite(bool text, asio::const_buffer data, std::function<void(error_code)> done) = 0;
  virtual void StartPing(const bws::ping_data& d, std::function<void(error_code)> done) = 0;
  virtual void StartPong(const bws::ping_data& d, std::function<void(error_code)> done) = 0;
  virtual void StartClose(const bws::close_reason& r, std::function<void(error_code)> done) = 0;
  virtual void CloseSocket() = 0;
  virtual bws::close_reason Reason() = 0;
  virtual void SetReadMax(uint64_t n) = 0;
  virtual tcp::socket& Socket() = 0;

  void FillAddrs() {
    error_code ec;
    auto le = Socket().local_endpoint(ec);
    if (!ec) local_addr_ = EndpointText(le);
    auto re = Socket().remote_endpoint(ec);
    if (!ec) remote_addr_ = EndpointText(re);
  }

  void OnControl(bws::frame_type kind, beast::string_view payload) {
    std::function<void(std::string_view)> fn;
    {
      std::lock_guard l(mu_);
      if (kind == bws::frame_type::ping) fn = ping_handler_;
      if (kind == bws::frame_type::pong) fn = pong_handler_;
    }
    if (fn) fn(std::string_view(payload.data(), payload.size()));
  }

  void Close() {
    if (closed_.exchange(true)) return;
    auto self = shared_from_this();
    asio::post(ioc_, [self] { self->CloseSocket(); });
  }

  Result<Message> Read(const Context& ctx) {
    std::lock_guard rl(read_mu_);
    if (closed_) return errors::Fail(ClosedErr());
    if (broken_read_) return errors::Fail(broken_read_);
    if (ctx.Done()) return errors::Fail(ctx.Err());
    Clock::time_point dl;
    {
      std::lock_guard l(mu_);
      dl = rd_deadline_;
    }
    if (dl != Clock::time_point{} && Clock::now() >= dl) return errors::Fail(TimeoutErr("read"));

    auto w = std::make_shared<Waiter>();
    bool text = false;
    auto self = shared_from_this();
    rd_timed_out_ = false;
    asio::post(ioc_, [self, w, &text] {
      self->read_in_flight_ = true;
      self->ArmReadTimer();
      self->StartRead(self->rbuf_, [self, w, &text](error_code ec, bool t) {
        self->read_in_flight_ = false;
        self->rd_timer_.cancel();
        text = t;
        w->Finish(ec);
      });
    });
    context::Registration reg = ctx.OnCancel([self] { self->Close(); });
    error_code ec = w->Wait();
    reg.Reset();
    if (!ec) {
      Message m;
      m.type = text ? MessageType::Text : MessageType::Binary;
      m.data = beast::buffers_to_string(rbuf_.data());
      rbuf_.consume(rbuf_.size());
      return m;
    }
    Error err = MapReadError(ec, ctx);
    broken_read_ = err;
    return errors::Fail(err);
  }

  Error MapReadError(const error_code& ec, const Context& ctx) {
    if (rd_timed_out_) return TimeoutErr("read");
    if (ec == bws::error::closed) {
      bws::close_reason r = Reason();
      int code = r.code == bws::close_code::none ? CloseNoStatusReceived : static_cast<int>(r.code);
      return MakeCloseError(code, std::string(r.reason.data(), r.reason.size()));
    }
    if (ctx.Done()) return ctx.Err();
    if (closed_) return ClosedErr();
    if (ec == bws::error::buffer_overflow || ec == bws::error::message_too_big) {
      return Error::New("websocket: read limit exceeded");
    }
    if (IsPeerGone(ec)) return MakeCloseError(CloseAbnormalClosure, "unexpected EOF");
    return Error::New(ec.message());
  }

  // Runs one write-side operation under the write lock and the write deadline.
  Result<void> DoWrite(const Context& ctx, const char* what,
                       std::function<void(std::function<void(error_code)>)> start) {
    std::lock_guard wl(write_mu_);
    if (closed_) return errors::Fail(ClosedErr());
    if (ctx.Done()) return errors::Fail(ctx.Err());
    Clock::time_point dl;
    {
      std::lock_guard l(mu_);
      dl = wr_deadline_;
    }
    if (dl != Clock::time_point{} && Clock::now() >= dl) return errors::Fail(TimeoutErr("write"));
    auto w = std::make_shared<Waiter>();
    auto self = shared_from_this();
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    asio::post(ioc_, [self, w, dl, timed_out, start] {
      if (dl != Clock::time_point{}) {
        self->wr_timer_.expires_at(dl);
        self->wr_timer_.async_wait([self, timed_out](error_code ec) {
          if (ec) return;
          *timed_out = true;
          self->closed_ = true;
          self->CloseSocket();
        });
      }
      start([self, w](error_code ec) {
        self->wr_timer_.cancel();
        w->Finish(ec);
      });
    });
    context::Registration reg = ctx.OnCancel([self] { self->Close(); });
    error_code ec = w->Wait();
    reg.Reset();
    if (!ec) return errors::Ok();
    if (*timed_out) return errors::Fail(TimeoutErr(what));
    if (ctx.Done()) return errors::Fail(ctx.Err());
    if (closed_ || ec == bws::error::closed) return errors::Fail(ClosedErr());
    if (IsPeerGone(ec)) return errors::Fail(Error::New(std::string(what) + ": " + ec.message()));
    return errors::Fail(Error::New(ec.message()));
  }

  void ArmReadTimer() {
    Clock::time_point dl;
    {
      std::lock_guard l(mu_);
      dl = rd_deadline_;
    }
    rd_timer_.cancel();
    if (dl == Clock::time_point{}) return;
    rd_timer_.expires_at(dl);
    auto self = shared_from_this();
    rd_timer_.async_wait([self](error_code ec) {
      if (ec || !self->read_in_flight_) return;
      Clock::time_point cur;
      {
        std::lock_guard l(self->mu_);
        cur = self->rd_deadline_;
      }
      if (cur == Clock::time_point{} || Clock::now() < cur) {
        self->ArmReadTimer();  // moved meanwhile
        return;
      }
      self->rd_timed_out_ = true;
      self->CloseSocket();
    });
  }

  void SetReadDeadline(Clock::time_point t) {
    {
      std::lock_guard l(mu_);
      rd_deadline_ = t;
    }
    auto self = shared_from_this();
    asio::post(ioc_, [self] {
      if (self->read_in_flight_) self->ArmReadTimer();
    });
  }
  void SetWriteDeadline(Clock::time_point t) {
    std::lock_guard l(mu_);
    wr_deadline_ = t;
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  asio::steady_timer rd_timer_;
  asio::steady_timer wr_timer_;
  beast::flat_buffer rbuf_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> read_in_flight_{false};
  std::atomic<bool> rd_timed_out_{false};
  Error broken_read_;
  std::mutex read_mu_;
  std::mutex write_mu_;
  std::mutex mu_;  // deadlines and handlers
  Clock::time_point rd_deadline_{};
  Clock::time_point wr_deadline_{};
  std::function<void(std::string_view)> ping_handler_;
  std::function<void(std::string_view)> pong_handler_;
  std::string local_addr_;
  std::string remote_addr_;
};

namespace {

template <class Next>
class StreamImpl final : public Conn::Impl {
 public:
  static constexpr bool kTLS = !std::is_same_v<Next, tcp::socket>;

  // Plain client or accepted connection.
  StreamImpl() requires(!kTLS) : ws_(ioc_) { Init(); }
  // TLS client or accepted connection.
  explicit StreamImpl(std::shared_ptr<ssl::context> sslctx) requires(kTLS)
      : sslctx_(std::move(sslctx)), ws_(ioc_, *sslctx_) {
    Init();
  }

  void Init() {
    ws_.set_option(bws::stream_base::timeout{bws::stream_base::none(), bws::stream_base::none(), false});
    ws_.read_message_max(16u << 20);
    ws_.control_callback([this](bws::frame_type kind, beast::string_view payload) { OnControl(kind, payload); });
    ws_.binary(true);
  }

  tcp::socket& Socket() override { return beast::get_lowest_layer(ws_); }

  void StartRead(beast::flat_buffer& buf, std::function<void(error_code, bool)> done) override {
    ws_.async_read(buf, [this, done](error_code ec, size_t) { done(ec, ws_.got_text()); });
  }
  void StartWrite(bool text, asio::const_buffer data, std::function<void(error_code)> done) override {
    ws_.text(text);
    ws_.async_write(data, [done](error_code ec, size_t) { done(ec); });
  }
  void StartPing(const bws::ping_data& d, std::function<void(error_code)> done) override {
    ws_.async_ping(d, [done](error_code ec) { done(ec); });
  }
  void StartPong(const bws::ping_data& d, std::function<void(error_code)> done) override {
    ws_.async_pong(d, [done](error_code ec) { done(ec); });
  }
  void StartClose(const bws::close_reason& r, std::function<void(error_code)> done) override {
    ws_.async_close(r, [done](error_code ec) { done(ec); });
  }
  void CloseSocket() override {
    error_code ec;
    resolver_.cancel();
    auto& s = beast::get_lowest_layer(ws_);
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
  }
  bws::close_reason Reason() override { return ws_.reason(); }
  void SetReadMax(uint64_t n) override {
    asio::post(ioc_, [this, n] { ws_.read_message_max(n); });
  }

  // Client handshake: resolve, connect, TLS, upgrade. Runs on the I/O thread.
  struct DialState {
    std::string host, port, host_header, target;
    http::Header headers;
    bhttp::response<bhttp::string_body> res;
    std::function<void(error_code, const char* stage)> done;
  };
  void StartDial(std::shared_ptr<DialState> st) {
    if constexpr (kTLS) {
      boost::system::error_code ec;
      asio::ip::make_address(st->host, ec);
      if (ec && !SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), st->host.c_str())) {
        st->done(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()), "tls");
        return;
      }
      ws_.next_layer().set_verify_mode(ssl::verify_peer);
      ws_.next_layer().set_verify_callback(ssl::host_name_verification(st->host));
    }
    resolver_.async_resolve(st->host, st->port, [this, st](error_code ec, tcp::resolver::results_type results) {
      if (ec) return st->done(ec, "resolve");
      asio::async_connect(Socket(), results, [this, st](error_code ec, const tcp::endpoint&) {
        if (ec) return st->done(ec, "connect");
        error_code ignore;
        Socket().set_option(tcp::no_delay(true), ignore);
        if constexpr (kTLS) {
          ws_.next_layer().async_handshake(ssl::stream_base::client, [this, st](error_code ec) {
            if (ec) return st->done(ec, "tls");
            Upgrade(st);
          });
        } else {
          Upgrade(st);
        }
      });
    });
  }
  void Upgrade(std::shared_ptr<DialState> st) {
    http::Header extra = st->headers;
    ws_.set_option(bws::stream_base::decorator([extra](bws::request_type& req) {
      for (const auto& [k, v] : extra.Entries()) req.insert(k, v);
    }));
    ws_.async_handshake(st->res, st->host_header, st->target,
                        [st](error_code ec) { st->done(ec, "upgrade"); });
  }

  // Accepting side: TLS, read the upgrade request, decide, accept or refuse.
  struct AcceptState {
    beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    bhttp::response<bhttp::empty_body> refusal;
    Listener::Decide decide;
    HandshakeRequest hreq;
    bool refused = false;
    std::function<void(error_code)> done;
  };
  void StartAccept(std::shared_ptr<AcceptState> st) {
    if constexpr (kTLS) {
      ws_.next_layer().async_handshake(ssl::stream_base::server, [this, st](error_code ec) {
        if (ec) return st->done(ec);
        ReadUpgrade(st);
      });
    } else {
      ReadUpgrade(st);
    }
  }
  void ReadUpgrade(std::shared_ptr<AcceptState> st) {
    bhttp::async_read(ws_.next_layer(), st->buf, st->req, [this, st](error_code ec, size_t) {
      if (ec) return st->done(ec);
      st->hreq.target = std::string(st->req.target());
      CopyHeaders(st->req.base(), st->hreq.header);
      st->hreq.remote_addr = remote_addr_;
      int status = st->decide ? st->decide(st->hreq) : 0;
      if (status != 0 && status != 101) {
        st->refused = true;
        st->refusal.result(static_cast<unsigned>(status));
        st->refusal.version(11);
        st->refusal.set(bhttp::field::connection, "close");
        st->refusal.content_length(0);
        bhttp::async_write(ws_.next_layer(), st->refusal, [st](error_code ec, size_t) { st->done(ec); });
        return;
      }
      if (!bws::is_upgrade(st->req)) {
        st->refused = true;
        st->refusal.result(bhttp::status::bad_request);
        st->refusal.version(11);
        st->refusal.content_length(0);
        bhttp::async_write(ws_.next_layer(), st->refusal, [st](error_code ec, size_t) { st->done(ec); });
        return;
      }
      ws_.async_accept(st->req, [st](error_code ec) { st->done(ec); });
    });
  }

  std::shared_ptr<ssl::context> sslctx_;
  bws::stream<Next> ws_;
  tcp::resolver resolver_{ioc_};
};

using PlainImpl = StreamImpl<tcp::socket>;
using TLSImpl = StreamImpl<ssl::stream<tcp::socket>>;

struct ParsedURL {
  bool tls = false;
  std::string host, port, host_header, target;
};

Result<ParsedURL> ParseURL(const std::string& url) {
  auto r = boost::urls::parse_uri(url);
  if (!r) return errors::Fail(Error::New(Sprintf("parse %q: %s", url, r.error().message())));
  ParsedURL p;
  std::string scheme = std::string(r->scheme());
  if (scheme == "wss" || scheme == "https") {
    p.tls = true;
  } else if (scheme != "ws" && scheme != "http") {
    return errors::Fail(Error::New("malformed ws or wss URL"));
  }
  p.host = std::string(r->host_name().empty() ? r->host() : r->host_name());
  if (r->host_type() == boost::urls::host_type::ipv6) p.host = r->host_address();
  if (p.host.empty()) return errors::Fail(Error::New("malformed ws or wss URL"));
  p.port = r->has_port() ? std::string(r->port()) : (p.tls ? "443" : "80");
  p.host_header = std::string(r->encoded_host_and_port());
  p.target = std::string(r->encoded_path());
  if (p.target.empty()) p.target = "/";
  if (r->has_query()) p.target += "?" + std::string(r->encoded_query());
  return p;
}

Result<std::shared_ptr<ssl::context>> ClientTLSContext(const std::string& ca_file) {
  auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  if (ca_file.empty()) {
    c->set_default_verify_paths(ec);
  } else {
    c->load_verify_file(ca_file, ec);
  }
  if (ec) return errors::Fail(Error::New("tls: loading trust store: " + ec.message()));
  return c;
}

Error DialError(const error_code& ec, const char* stage, const ParsedURL& u) {
  std::string what = ec.message();
  if (std::string_view(stage) == "connect" || std::string_view(stage) == "resolve") {
    return Error::New("dial tcp " + u.host + ":" + u.port + ": " + what);
  }
  if (std::string_view(stage) == "tls") return Error::New("tls: " + what);
  if (ec == bws::error::upgrade_declined) return Error::New("websocket: bad handshake");
  return Error::New("websocket: " + what);
}

}  // namespace

Conn::Conn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() {
  if (impl_) impl_->Stop();
}

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, const std::string& url, const DialOptions& opt,
                                         HandshakeResponse* resp) {
  auto u = ParseURL(url);
  if (!u) return errors::Fail(u.error());
  std::shared_ptr<Impl> impl;
  if (u->tls) {
    auto c = ClientTLSContext(opt.ca_file);
    if (!c) return errors::Fail(c.error());
    impl = std::make_shared<TLSImpl>(*c);
  } else {
    impl = std::make_shared<PlainImpl>();
  }
  auto conn = std::make_unique<Conn>(impl);
  impl->Start();

  struct Shared {
    Waiter w;
    std::atomic<bool> finished{false};
    std::atomic<bool> timed_out{false};
    const char* stage = "";
  };
  auto sh = std::make_shared<Shared>();
  auto timer = std::make_shared<asio::steady_timer>(impl->ioc_);

  auto run = [&](auto* typed) {
    using T = std::remove_pointer_t<decltype(typed)>;
    auto st = std::make_shared<typename T::DialState>();
    st->host = u->host;
    st->port = u->port;
    st->host_header = u->host_header;
    st->target = u->target;
    st->headers = opt.headers;
    st->done = [sh, timer, typed](error_code ec, const char* stage) {
      if (!ec) typed->FillAddrs();  // on the I/O thread, before anyone can close
      sh->finished = true;
      timer->cancel();
      sh->stage = stage;
      sh->w.Finish(ec);
    };
    asio::post(impl->ioc_, [typed, st, timer, sh, hs = opt.handshake_timeout, wb = opt.write_buffer_size,
                                rb = opt.read_buffer_size] {
      typed->ws_.write_buffer_bytes(std::max<size_t>(wb, 8));
      typed->rbuf_.reserve(rb);
      timer->expires_after(hs);
      timer->async_wait([typed, sh](error_code ec) {
        if (ec || sh->finished) return;
        sh->timed_out = true;
        typed->CloseSocket();
      });
      typed->StartDial(st);
    });
    context::Registration reg = ctx.OnCancel([impl] { impl->Close(); });
    error_code ec = sh->w.Wait();
    reg.Reset();
    // An answer was read when the upgrade got as far as judging it.
    bool answered = std::string_view(sh->stage) == "upgrade" &&
                    (!ec || ec.category() == make_error_code(bws::error::upgrade_declined).category());
    if (resp && answered) {
      resp->status_code = static_cast<int>(st->res.result_int());
      resp->status = std::to_string(resp->status_code) + " " + std::string(st->res.reason());
      CopyHeaders(st->res.base(), resp->header);
      resp->body = st->res.body();
    }
    return ec;
  };
  error_code ec = u->tls ? run(static_cast<TLSImpl*>(impl.get())) : run(static_cast<PlainImpl*>(impl.get()));
  if (ec) {
    if (ctx.Done()) return errors::Fail(ctx.Err());
    if (sh->timed_out) return errors::Fail(TimeoutErr("dial"));
    return errors::Fail(DialError(ec, sh->stage, *u));
  }
  return conn;
}

Result<Message> Conn::ReadMessage(const Context& ctx) { return impl_->Read(ctx); }

Result<void> Conn::WriteMessage(MessageType type, std::string_view data, const Context& ctx) {
  auto* impl = impl_.get();
  bool text = type == MessageType::Text;
  return impl->DoWrite(ctx, "write", [impl, text, data](std::function<void(error_code)> done) {
    impl->StartWrite(text, asio::const_buffer(data.data(), data.size()), std::move(done));
  });
}

namespace {
Result<bws::ping_data> PingData(std::string_view data) {
  if (data.size() > 125) return errors::Fail(Error::New("websocket: invalid control frame"));
  return bws::ping_data(data.data(), data.size());
}
}  // namespace

Result<void> Conn::WritePing(std::string_view data) {
  auto d = PingData(data);
  if (!d) return errors::Fail(d.error());
  auto* impl = impl_.get();
  return impl->DoWrite(Context::Background(), "write",
                       [impl, pd = *d](std::function<void(error_code)> done) { impl->StartPing(pd, std::move(done)); });
}

Result<void> Conn::WritePong(std::string_view data) {
  auto d = PingData(data);
  if (!d) return errors::Fail(d.error());
  auto* impl = impl_.get();
  return impl->DoWrite(Context::Background(), "write",
                       [impl, pd = *d](std::function<void(error_code)> done) { impl->StartPong(pd, std::move(done)); });
}

Result<void> Conn::WriteClose(int code, std::string_view reason) {
  bws::close_reason r;
  if (code != 0) {
    r = bws::close_reason(static_cast<bws::close_code>(code), beast::string_view(reason.data(), std::min<size_t>(reason.size(), 123)));
  }
  auto* impl = impl_.get();
  // A close frame only; the peer's answer is read by whoever reads.
  return impl->DoWrite(Context::Background(), "write", [impl, r](std::function<void(error_code)> done) {
    impl->StartClose(r, std::move(done));
  });
}

void Conn::SetReadLimit(uint64_t bytes) { impl_->SetReadMax(bytes); }
void Conn::SetReadDeadline(Clock::time_point t) { impl_->SetReadDeadline(t); }
void Conn::SetWriteDeadline(Clock::time_point t) { impl_->SetWriteDeadline(t); }
void Conn::SetPingHandler(std::function<void(std::string_view)> fn) {
  std::lock_guard l(impl_->mu_);
  impl_->ping_handler_ = std::move(fn);
}
void Conn::SetPongHandler(std::function<void(std::string_view)> fn) {
  std::lock_guard l(impl_->mu_);
  impl_->pong_handler_ = std::move(fn);
}
void Conn::Close() { impl_->Close(); }
std::string Conn::LocalAddr() const { return impl_->local_addr_; }
std::string Conn::RemoteAddr() const { return impl_->remote_addr_; }

// ---- accepting side ----

class Listener::Impl {
 public:
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(ioc)};
  tcp::acceptor acceptor{ioc};
  std::shared_ptr<ssl::context> sslctx;
  std::thread thread;
  std::mutex accept_mu;
  std::atomic<bool> closed{false};

  ~Impl() {
    Close();
    guard.reset();
    if (thread.joinable()) thread.join();
  }
  void Close() {
    if (closed.exchange(true)) return;
    asio::post(ioc, [this] {
      error_code ec;
      acceptor.close(ec);
    });
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& host, uint16_t port,
                                                   std::optional<ServerTLS> tls) {
  auto impl = std::make_unique<Impl>();
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return errors::Fail(Error::New("listen: bad address " + host));
  tcp::endpoint ep(addr, port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errors::Fail(Error::New("listen tcp " + EndpointText(ep) + ": " + ec.message()));
  if (tls) {
    impl->sslctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    impl->sslctx->use_certificate_chain_file(tls->cert_file, ec);
    if (!ec) impl->sslctx->use_private_key_file(tls->key_file, ssl::context::pem, ec);
    if (ec) return errors::Fail(Error::New("tls: " + ec.message()));
  }
  auto* raw = impl.get();
  raw->thread = std::thread([raw] { raw->ioc.run(); });
  return std::make_unique<Listener>(std::move(impl));
}

uint16_t Listener::Port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void Listener::Close() { impl_->Close(); }

Result<std::unique_ptr<Conn>> Listener::Accept(const Context& ctx, const Decide& decide, HandshakeRequest* req) {
  std::lock_guard al(impl_->accept_mu);
  if (impl_->closed) return errors::Fail(ClosedErr());
  std::shared_ptr<Conn::Impl> cimpl;
  if (impl_->sslctx) {
    cimpl = std::make_shared<TLSImpl>(impl_->sslctx);
  } else {
    cimpl = std::make_shared<PlainImpl>();
  }
  auto conn = std::make_unique<Conn>(cimpl);
  cimpl->Start();

  // Accept the TCP connection on the listener's thread, onto the connection's context.
  auto w = std::make_shared<Waiter>();
  auto* l = impl_.get();
  asio::post(l->ioc, [l, cimpl, w] {
    l->acceptor.async_accept(cimpl->Socket(), [w](error_code ec) { w->Finish(ec); });
  });
  context::Registration reg = ctx.OnCancel([l] {
    asio::post(l->ioc, [l] {
      error_code ec;
      l->acceptor.cancel(ec);
    });
  });
  error_code ec = w->Wait();
  reg.Reset();
  if (ec) {
    if (ctx.Done()) return errors::Fail(ctx.Err());
    return errors::Fail(impl_->closed ? ClosedErr() : Error::New("accept: " + ec.message()));
  }
  error_code e2;
  auto& s = cimpl->Socket();
  s.set_option(tcp::no_delay(true), e2);
  auto le = s.local_endpoint(e2);
  if (!e2) cimpl->local_addr_ = EndpointText(le);
  auto re = s.remote_endpoint(e2);
  if (!e2) cimpl->remote_addr_ = EndpointText(re);

  auto w2 = std::make_shared<Waiter>();
  bool refused = false;
  HandshakeRequest seen;
  auto run = [&](auto* typed) {
    using T = std::remove_pointer_t<decltype(typed)>;
    auto st = std::make_shared<typename T::AcceptState>();
    st->decide = decide;
    st->done = [w2, raw = st.get(), &refused, &seen](error_code ec) {
      auto* st = raw;
      refused = st->refused;
      seen = st->hreq;
      w2->Finish(ec);
    };
    asio::post(cimpl->ioc_, [typed, st] { typed->StartAccept(st); });
  };
  if (impl_->sslctx) {
    run(static_cast<TLSImpl*>(cimpl.get()));
  } else {
    run(static_cast<PlainImpl*>(cimpl.get()));
  }
  context::Registration reg2 = ctx.OnCancel([cimpl] { cimpl->Close(); });
  ec = w2->Wait();
  reg2.Reset();
  if (req) *req = seen;
  if (ec) return errors::Fail(Error::New("websocket accept: " + ec.message()));
  if (refused) return errors::Fail(Error::New("refused"));
  return conn;
}

}  // namespace vexo::websocket
