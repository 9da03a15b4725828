#include "lib/platform/http/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "lib/platform/format/format.h"
#include "lib/platform/logging/logging.h"

namespace vexo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const errors::Error& ErrServerClosed() {
  static const errors::Error e = errors::Error::New("http: Server closed");
  return e;
}

namespace {

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A small content sniffer for answers whose handler set no type: HTML, plain text
// or opaque bytes, as the standard server would label the common cases.
std::string SniffContentType(std::string_view data) {
  std::string_view d = data.substr(0, 512);
  size_t i = 0;
  while (i < d.size() && (d[i] == ' ' || d[i] == '\t' || d[i] == '\n' || d[i] == '\r' || d[i] == '\f')) ++i;
  std::string_view rest = d.substr(i);
  static const std::string_view html_sigs[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                               "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE",
                                               "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto sig : html_sigs) {
    if (rest.size() > sig.size() && EqualFoldAscii(rest.substr(0, sig.size()), sig)) {
      char next = rest[sig.size()];
      if (next == ' ' || next == '>' || (sig == "<!--" && true)) return "text/html; charset=utf-8";
    }
  }
  if (rest.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  if (d.substr(0, 4) == std::string_view("%PDF", 4)) return "application/pdf";
  if (d.size() >= 2 && static_cast<unsigned char>(d[0]) == 0x1f && static_cast<unsigned char>(d[1]) == 0x8b) {
    return "application/x-gzip";
  }
  if (d.size() >= 8 && d.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (d.size() >= 3 && d.substr(0, 3) == std::string_view("\xff\xd8\xff", 3)) return "image/jpeg";
  for (unsigned char c : d) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string SanitizeHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// One asynchronous operation awaited by a connection thread.
struct OpState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  error_code ec;
  size_t bytes = 0;

  void Complete(error_code e, size_t n) {
    std::lock_guard<std::mutex> lk(mu);
    ec = e;
    bytes = n;
    done = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return done; });
  }
  bool Done() {
    std::lock_guard<std::mutex> lk(mu);
    return done;
  }
};

}  // namespace

struct Conn;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(ServerOptions o) : opts(std::move(o)) {}

  ServerOptions opts;
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread io_thread;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> ssl_ctx;
  std::string addr;

  std::mutex mu;
  std::condition_variable cv;
  std::list<std::shared_ptr<Conn>> conns;     // running
  std::list<std::shared_ptr<Conn>> finished;  // threads ended, to be joined
  bool listening = false;
  bool started = false;
  bool shutting = false;
  bool closed = false;
  bool accept_paused = false;

  void Log(std::string_view line) {
    if (opts.error_log) {
      opts.error_log(line);
    } else {
      logging::StdLog(line);
    }
  }

  std::chrono::milliseconds IdleTimeout() const {
    return opts.idle_timeout.count() > 0 ? opts.idle_timeout : opts.read_timeout;
  }

  void Accept();
  void OnConnEnded(const std::shared_ptr<Conn>& c);
  void ReapLocked(std::unique_lock<std::mutex>& lk);
  void CloseAll(bool idle_only);
  // Stops accepting: closes the listening socket on the I/O thread and waits for it.
  void CloseAcceptor();
};

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(std::shared_ptr<Server::Impl> s, tcp::socket sock) : srv(std::move(s)), socket(std::move(sock)), timer(srv->io) {
    if (srv->ssl_ctx) tls.emplace(std::move(socket), *srv->ssl_ctx);
  }

  std::shared_ptr<Server::Impl> srv;
  tcp::socket socket;
  std::optional<asio::ssl::stream<tcp::socket>> tls;
  asio::steady_timer timer;
  beast::flat_buffer buf;
  std::string remote;
  std::string peer_cn;
  std::thread thread;

  // Guarded by srv->mu.
  bool idle = true;
  CancelFunc cancel_request;
  // The read that watches for the next request (or the peer leaving).
  std::shared_ptr<OpState> next_peek;

  tcp::socket& Sock() { return tls ? tls->next_layer() : socket; }

  // Runs on the I/O thread.
  void CloseSocket() {
    error_code ec;
    Sock().shutdown(tcp::socket::shutdown_both, ec);
    Sock().close(ec);
    timer.cancel();
  }

  void PostClose() {
    asio::post(srv->io, [self = shared_from_this()] { self->CloseSocket(); });
  }

  template <class F>
  void WithStream(F&& f) {
    if (tls) {
      f(*tls);
    } else {
      f(socket);
    }
  }

  // Starts an operation on the I/O thread, with an optional time limit that closes
  // the connection when it passes; returns its state to wait on.
  template <class Init>
  std::shared_ptr<OpState> Start(Init init, std::chrono::milliseconds limit) {
    auto st = std::make_shared<OpState>();
    asio::post(srv->io, [self = shared_from_this(), st, init = std::move(init), limit]() mutable {
      if (limit.count() > 0) {
        self->timer.expires_after(limit);
        self->timer.async_wait([self, st](error_code e) {
          if (!e && !st->Done()) self->CloseSocket();
        });
      }
      init([self, st, limit](error_code ec, auto&&... rest) {
        size_t n = 0;
        if constexpr (sizeof...(rest) == 1) n = (static_cast<size_t>(rest), ...);
        if (limit.count() > 0) self->timer.cancel();
        st->Complete(ec, n);
      });
    });
    return st;
  }

  template <class Init>
  error_code Run(Init init, std::chrono::milliseconds limit = std::chrono::milliseconds(0), size_t* n = nullptr) {
    auto st = Start(std::move(init), limit);
    st->Wait();
    if (n) *n = st->bytes;
    return st->ec;
  }

  error_code WriteRaw(std::string data) {
    auto holder = std::make_shared<std::string>(std::move(data));
    return Run([this, holder](auto h) {
      WithStream([&](auto& s) {
        asio::async_write(s, asio::buffer(*holder), [holder, h](error_code e, size_t n) mutable { h(e, n); });
      });
    }, srv->opts.write_timeout);
  }

  // Reads at least one byte into buf (the start of the next request).
  // on_fail runs on the I/O thread when the read fails (the peer went away).
  std::shared_ptr<OpState> StartPeek(std::function<void()> on_fail = nullptr) {
    return Start(
        [this, on_fail](auto h) {
          WithStream([&](auto& s) {
            auto mb = buf.prepare(4096);
            s.async_read_some(mb, [this, h, on_fail](error_code e, size_t n) mutable {
              if (!e) buf.commit(n);
              if (e && on_fail) on_fail();
              h(e, n);
            });
          });
        },
        std::chrono::milliseconds(0));
  }

  // Arms the idle limit for a pending peek, unless it has already completed.
  void ArmIdle(const std::shared_ptr<OpState>& peek, std::chrono::milliseconds limit) {
    if (limit.count() <= 0) return;
    asio::post(srv->io, [self = shared_from_this(), peek, limit] {
      if (peek->Done()) return;
      self->timer.expires_after(limit);
      self->timer.async_wait([self, peek](error_code e) {
        if (!e && !peek->Done()) self->CloseSocket();
      });
    });
  }

  void CancelIdleTimer() {
    asio::post(srv->io, [self = shared_from_this()] { self->timer.cancel(); });
  }

  bool SetIdle(bool v) {
    std::lock_guard<std::mutex> lk(srv->mu);
    idle = v;
    return !srv->shutting && !srv->closed;
  }

  void Loop();
  bool ServeOne(bool& keep_alive);
};

namespace {

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Conn& c, const Request& req, bool keep_alive)
      : c_(c), head_(req.method == "HEAD"), http10_(req.proto == "HTTP/1.0"), keep_alive_(keep_alive) {}

  Header& Headers() override { return header_; }

  void WriteHeader(int status) override {
    if (wrote_header_) {
      c_.srv->Log("http: superfluous response.WriteHeader call");
      return;
    }
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    wrote_header_ = true;
  }

  errors::Result<size_t> Write(std::string_view data) override {
    if (!wrote_header_) WriteHeader(200);
    if (failed_) return errors::Fail(errors::Error::New("http: connection has been hijacked or closed"));
    if (!BodyAllowed()) {
      return errors::Fail(errors::Error::New("http: request method or response status code does not allow body"));
    }
    if (head_) return data.size();
    written_ += data.size();
    if (!sent_) {
      buffered_.append(data);
      if (buffered_.size() >= kBufferLimit) {
        if (!SendHeader(false)) return Fail();
        std::string chunk = std::move(buffered_);
        buffered_.clear();
        if (!SendBody(chunk)) return Fail();
      }
      return data.size();
    }
    if (!SendBody(data)) return Fail();
    return data.size();
  }

  // After the handler returned: sends whatever is still pending.
  void Finish() {
    if (failed_) return;
    if (!wrote_header_) WriteHeader(200);
    if (!sent_) {
      if (!SendHeader(true)) return;
      if (!buffered_.empty() && !SendBody(buffered_)) return;
      return;
    }
    if (chunked_) {
      if (c_.WriteRaw("0\r\n\r\n")) failed_ = true;
    }
    if (declared_length_ >= 0 && static_cast<int64_t>(written_) != declared_length_) close_after_ = true;
  }

  bool CloseAfter() const { return close_after_ || failed_ || !keep_alive_; }

 private:
  static constexpr size_t kBufferLimit = 32 * 1024;

  bool BodyAllowed() const { return !(status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200)); }

  errors::Result<size_t> Fail() {
    return errors::Fail(errors::Error::New("write tcp " + c_.remote + ": broken pipe"));
  }

  bool SendHeader(bool complete) {
    sent_ = true;
    std::string cl = header_.Get("Content-Length");
    if (!cl.empty()) {
      try {
        declared_length_ = std::stoll(cl);
      } catch (...) {
        header_.Del("Content-Length");
        declared_length_ = -1;
      }
    }
    if (!BodyAllowed()) {
      header_.Del("Content-Length");
      header_.Del("Transfer-Encoding");
    } else if (complete) {
      if (declared_length_ < 0 && !head_) header_.Set("Content-Length", std::to_string(buffered_.size()));
      if (declared_length_ < 0 && head_ && written_ == 0) {
        // Nothing known about the length of a HEAD answer.
      }
    } else if (declared_length_ < 0) {
      if (http10_) {
        close_after_ = true;
      } else {
        header_.Set("Transfer-Encoding", "chunked");
        chunked_ = true;
      }
    }
    if (!header_.Has("Date")) header_.Set("Date", HttpDate());
    if (BodyAllowed() && !header_.Has("Content-Type") && !buffered_.empty()) {
      header_.Set("Content-Type", SniffContentType(buffered_));
    }
    std::string conn_hdr = header_.Get("Connection");
    if (EqualFoldAscii(conn_hdr, "close")) close_after_ = true;
    if (!keep_alive_ || close_after_) {
      header_.Set("Connection", "close");
    } else if (http10_) {
      header_.Set("Connection", "keep-alive");
    }
    std::string out = (http10_ ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(status_) + " " +
                      std::string(StatusText(status_)) + "\r\n";
    for (const auto& [k, v] : header_.Entries()) {
      out += k;
      out += ": ";
      out += SanitizeHeaderValue(v);
      out += "\r\n";
    }
    out += "\r\n";
    if (complete && !head_ && BodyAllowed()) {
      out += buffered_;
      buffered_.clear();
    }
    if (c_.WriteRaw(std::move(out))) {
      failed_ = true;
      return false;
    }
    return true;
  }

  bool SendBody(std::string_view data) {
    if (data.empty()) return true;
    std::string out;
    if (chunked_) {
      char hex[32];
      std::snprintf(hex, sizeof hex, "%zx\r\n", data.size());
      out = hex;
      out.append(data);
      out += "\r\n";
    } else {
      out.assign(data);
    }
    if (c_.WriteRaw(std::move(out))) {
      failed_ = true;
      return false;
    }
    return true;
  }

  Conn& c_;
  Header header_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool sent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool close_after_ = false;
  bool head_;
  bool http10_;
  bool keep_alive_;
  int64_t declared_length_ = -1;
  size_t written_ = 0;
  std::string buffered_;
};

}  // namespace

void Conn::Loop() {
  if (tls) {
    auto limit = srv->opts.read_timeout.count() > 0 ? srv->opts.read_timeout : std::chrono::milliseconds(30000);
    error_code ec = Run([this](auto h) { tls->async_handshake(asio::ssl::stream_base::server, h); }, limit);
    if (ec) {
      if (ec != asio::error::eof && ec != asio::ssl::error::stream_truncated) {
        srv->Log("http: TLS handshake error from " + remote + ": " + ec.message());
      }
      return;
    }
    if (X509* peer = SSL_get0_peer_certificate(tls->native_handle())) {
      char cn[256] = {0};
      if (X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn) > 0) peer_cn = cn;
    }
  }
  auto peek = StartPeek();
  ArmIdle(peek, srv->IdleTimeout());
  for (;;) {
    peek->Wait();
    if (peek->ec) return;
    CancelIdleTimer();
    if (!SetIdle(false)) return;
    bool keep_alive = false;
    peek.reset();
    if (!ServeOne(keep_alive) || !keep_alive) return;
    // ServeOne left a peek running (started while the handler ran).
    peek = next_peek;
    next_peek.reset();
    if (!SetIdle(true)) return;
    ArmIdle(peek, srv->IdleTimeout());
  }
}

bool Conn::ServeOne(bool& keep_alive) {
  auto& o = srv->opts;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(o.max_header_bytes);
  if (o.max_body_bytes) {
    parser.body_limit(o.max_body_bytes);
  } else {
    parser.body_limit(boost::none);
  }
  error_code ec = Run(
      [this, &parser](auto h) { WithStream([&](auto& s) { bhttp::async_read_header(s, buf, parser, h); }); },
      o.read_timeout);
  auto bad = [this](int code) {
    std::string text = std::to_string(code) + " " + std::string(StatusText(code));
    WriteRaw("HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text);
    return false;
  };
  if (ec) {
    if (ec == bhttp::error::header_limit) return bad(431);
    if (ec == bhttp::error::body_limit) return bad(413);
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor || ec == asio::ssl::error::stream_truncated ||
        ec == asio::error::connection_reset) {
      return false;
    }
    return bad(400);
  }
  {
    auto& h = parser.get();
    auto expect = h[bhttp::field::expect];
    if (!parser.is_done() && EqualFoldAscii(std::string_view(expect.data(), expect.size()), "100-continue")) {
      if (WriteRaw("HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }
  }
  if (!parser.is_done()) {
    ec = Run([this, &parser](auto h) { WithStream([&](auto& s) { bhttp::async_read(s, buf, parser, h); }); },
             o.read_timeout);
    if (ec) {
      if (ec == bhttp::error::body_limit) return bad(413);
      if (ec == bhttp::error::partial_message || ec == asio::error::eof || ec == asio::error::operation_aborted ||
          ec == asio::error::bad_descriptor || ec == asio::error::connection_reset) {
        return false;
      }
      return bad(400);
    }
  }
  auto msg = parser.release();
  keep_alive = msg.keep_alive();

  Request req;
  req.method = std::string(msg.method_string());
  req.request_uri = std::string(msg.target());
  req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req.tls = tls.has_value();
  req.remote_addr = remote;
  req.tls_peer_common_name = peer_cn;
  if (req.request_uri == "*") {
    req.url.path = "*";
  } else {
    auto u = URL::ParseRequestURI(req.request_uri);
    if (!u) return bad(400);
    req.url = std::move(*u);
  }
  for (const auto& f : msg) {
    if (f.name() == bhttp::field::host) {
      req.host = std::string(f.value());
      continue;
    }
    req.header.Add(std::string(f.name_string()), std::string(f.value()));
  }
  if (req.host.empty() && !req.url.host.empty()) req.host = req.url.host;
  if (msg.chunked()) {
    req.content_length = -1;
  } else if (msg.has_content_length()) {
    req.content_length = static_cast<int64_t>(msg.body().size());
  } else {
    req.content_length = 0;
  }
  req.body = std::move(msg.body());

  auto [ctx, cancel] = context::WithCancel(o.base_context);
  req.ctx = ctx;
  {
    std::lock_guard<std::mutex> lk(srv->mu);
    cancel_request = cancel;
    if (srv->closed) cancel();
  }
  // Watch for the client leaving while the handler runs; whatever arrives is the
  // start of the next request. Bytes of a pipelined request already buffered make
  // the watch pointless (and it would wait for more), so it is skipped then.
  if (buf.size() > 0) {
    next_peek = std::make_shared<OpState>();
    next_peek->Complete({}, buf.size());
  } else {
    next_peek = StartPeek([cancel = cancel] { cancel(); });
  }

  ConnWriter w(*this, req, keep_alive);
  bool ok = true;
  try {
    if (o.handler) {
      o.handler(w, req);
    } else {
      Error(w, "404 page not found", 404);
    }
  } catch (const std::exception& e) {
    srv->Log("http: panic serving " + remote + ": " + e.what());
    ok = false;
  } catch (...) {
    srv->Log("http: panic serving " + remote + ": unknown exception");
    ok = false;
  }
  if (ok) w.Finish();
  {
    std::lock_guard<std::mutex> lk(srv->mu);
    cancel_request = nullptr;
  }
  cancel();
  if (!ok) return false;
  if (w.CloseAfter()) keep_alive = false;
  // A body the handler did not read would be left in the stream; this server reads
  // bodies whole before the handler, so nothing is pending here.
  return true;
}

void Server::Impl::Accept() {
  // Runs on the I/O thread.
  {
    std::unique_lock<std::mutex> lk(mu);
    if (closed || shutting || !acceptor.is_open()) return;
    ReapLocked(lk);
    if (conns.size() >= opts.max_connections) {
      accept_paused = true;
      return;
    }
  }
  acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      // Transient failures (out of descriptors and the like): try again shortly.
      auto t = std::make_shared<asio::steady_timer>(self->io, std::chrono::milliseconds(50));
      t->async_wait([self, t](error_code) { self->Accept(); });
      return;
    }
    error_code ignored;
    auto ep = sock.remote_endpoint(ignored);
    auto c = std::make_shared<Conn>(self, std::move(sock));
    c->remote = EndpointText(ep);
    {
      std::lock_guard<std::mutex> lk(self->mu);
      if (self->closed || self->shutting) {
        c->CloseSocket();
        return;
      }
      self->conns.push_back(c);
    }
    c->thread = std::thread([c] {
      c->Loop();
      c->next_peek.reset();
      c->srv->OnConnEnded(c);
    });
    self->Accept();
  });
}

void Server::Impl::OnConnEnded(const std::shared_ptr<Conn>& c) {
  // The socket belongs to the I/O thread; close it there.
  auto done = std::make_shared<OpState>();
  asio::post(io, [c, done] {
    c->CloseSocket();
    done->Complete({}, 0);
  });
  done->Wait();
  bool resume = false;
  {
    std::lock_guard<std::mutex> lk(mu);
    conns.remove(c);
    finished.push_back(c);
    if (accept_paused && !closed && !shutting) {
      accept_paused = false;
      resume = true;
    }
    cv.notify_all();
  }
  if (resume) asio::post(io, [self = shared_from_this()] { self->Accept(); });
}

void Server::Impl::ReapLocked(std::unique_lock<std::mutex>& lk) {
  std::list<std::shared_ptr<Conn>> done;
  done.swap(finished);
  lk.unlock();
  for (auto& c : done) {
    if (c->thread.joinable()) c->thread.join();
  }
  // The last references go on whatever thread reaps; sockets are closed already.
  done.clear();
  lk.lock();
}

void Server::Impl::CloseAll(bool idle_only) {
  std::lock_guard<std::mutex> lk(mu);
  for (auto& c : conns) {
    if (idle_only && !c->idle) continue;
    // Close first: the I/O thread runs posted work in order, so whatever a handler
    // writes after waking up from the cancellation meets a closed connection.
    c->PostClose();
    if (!idle_only && c->cancel_request) c->cancel_request();
  }
}

Server::Server(ServerOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

Server::~Server() {
  Close();
  auto& s = *impl_;
  {
    std::unique_lock<std::mutex> lk(s.mu);
    s.cv.wait(lk, [&] { return s.conns.empty(); });
    s.ReapLocked(lk);
  }
  if (s.io_thread.joinable()) {
    asio::post(s.io, [&s] {
      error_code ec;
      s.acceptor.close(ec);
    });
    s.work.reset();
    s.io_thread.join();
  }
}

errors::Result<void> Server::Listen() {
  auto& s = *impl_;
  if (s.listening) return errors::Ok();
  auto fail = [&](std::string what) {
    return errors::Fail(errors::Error::New("listen tcp " + s.opts.addr + ": " + what));
  };
  if (!s.opts.cert_file.empty() || !s.opts.key_file.empty()) {
    s.ssl_ctx.emplace(asio::ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(s.ssl_ctx->native_handle(), TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(s.ssl_ctx->native_handle(), s.opts.cert_file.c_str()) != 1) {
      ERR_clear_error();
      return errors::Fail(errors::Error::New("open " + s.opts.cert_file + ": failed to load certificate"));
    }
    if (SSL_CTX_use_PrivateKey_file(s.ssl_ctx->native_handle(), s.opts.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      ERR_clear_error();
      return errors::Fail(errors::Error::New("open " + s.opts.key_file + ": failed to load private key"));
    }
    if (!s.opts.client_ca_file.empty()) {
      if (SSL_CTX_load_verify_locations(s.ssl_ctx->native_handle(), s.opts.client_ca_file.c_str(), nullptr) != 1) {
        ERR_clear_error();
        return errors::Fail(errors::Error::New("open " + s.opts.client_ca_file + ": failed to load client CA"));
      }
      int mode = SSL_VERIFY_PEER;
      if (s.opts.require_client_cert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      SSL_CTX_set_verify(s.ssl_ctx->native_handle(), mode, nullptr);
    }
  }
  std::string host, port;
  std::string_view a = s.opts.addr;
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  host = std::string(a.substr(0, colon));
  port = std::string(a.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long pnum = 0;
  try {
    size_t used = 0;
    pnum = std::stoul(port.empty() ? std::string("0") : port, &used);
    if (used != (port.empty() ? 1 : port.size()) || pnum > 65535) return fail("invalid port");
  } catch (...) {
    return fail("invalid port");
  }
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(pnum));
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver r(s.io);
      auto res = r.resolve(host, port, ec);
      if (ec || res.empty()) return fail("lookup " + host + ": no such host");
      ep = *res.begin();
      ep.port(static_cast<unsigned short>(pnum));
    } else {
      ep = tcp::endpoint(addr, static_cast<unsigned short>(pnum));
    }
  }
  auto open = [&](const tcp::endpoint& e) -> error_code {
    error_code err;
    s.acceptor.open(e.protocol(), err);
    if (err) return err;
    s.acceptor.set_option(tcp::acceptor::reuse_address(true), err);
    if (e.address().is_v6()) s.acceptor.set_option(asio::ip::v6_only(false), err);
    s.acceptor.bind(e, err);
    if (err) {
      error_code ignored;
      s.acceptor.close(ignored);
      return err;
    }
    s.acceptor.listen(asio::socket_base::max_listen_connections, err);
    return err;
  };
  ec = open(ep);
  if (ec && host.empty()) {
    // No IPv6 on this host: all IPv4 interfaces instead.
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(pnum));
    ec = open(ep);
  }
  if (ec) {
    std::string msg = ec.message();
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    return fail("bind: " + msg);
  }
  s.addr = EndpointText(s.acceptor.local_endpoint());
  s.listening = true;
  s.work.emplace(asio::make_work_guard(s.io));
  s.io_thread = std::thread([&s] { s.io.run(); });
  return errors::Ok();
}

errors::Result<void> Server::Start() {
  auto& s = *impl_;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.closed || s.shutting) return errors::Fail(ErrServerClosed());
  }
  if (auto r = Listen(); !r) return r;
  if (s.started) return errors::Ok();
  s.started = true;
  asio::post(s.io, [self = impl_] { self->Accept(); });
  return errors::Ok();
}

errors::Result<void> Server::Serve() {
  if (auto r = Start(); !r) return r;
  auto& s = *impl_;
  std::unique_lock<std::mutex> lk(s.mu);
  s.cv.wait(lk, [&] { return s.closed || s.shutting; });
  return errors::Fail(ErrServerClosed());
}

void Server::Impl::CloseAcceptor() {
  if (!io_thread.joinable()) return;
  auto done = std::make_shared<OpState>();
  asio::post(io, [this, done] {
    error_code ec;
    acceptor.close(ec);
    done->Complete({}, 0);
  });
  done->Wait();
}

std::string Server::Addr() const { return impl_->addr; }

errors::Result<void> Server::Shutdown(const Context& ctx) {
  auto& s = *impl_;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    s.shutting = true;
    s.cv.notify_all();
  }
  s.CloseAcceptor();
  s.CloseAll(true);
  auto reg = ctx.OnCancel([&s] {
    std::lock_guard<std::mutex> lk(s.mu);
    s.cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(s.mu);
  s.cv.wait(lk, [&] { return s.conns.empty() || ctx.Done(); });
  if (!s.conns.empty()) {
    lk.unlock();
    Close();
    return errors::Fail(ctx.Err());
  }
  s.ReapLocked(lk);
  return errors::Ok();
}

void Server::Close() {
  auto& s = *impl_;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    s.closed = true;
    s.cv.notify_all();
  }
  s.CloseAcceptor();
  s.CloseAll(false);
}

}  // namespace vexo::http
