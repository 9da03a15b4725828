#include "lib/platform/http/client.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "lib/platform/format/duration.h"
#include "lib/platform/format/format.h"

namespace vexo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host.find('%') != std::string_view::npos) return false;
  error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (addr.is_v4()) return (addr.to_v4().to_uint() >> 24) == 127;
  auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return (asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint() >> 24) == 127;
  return v6.is_loopback();
}

namespace {

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string OpenSSLErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string VerifyErrorText(long code) {
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "x509: certificate is not valid for the requested host";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "x509: certificate has expired or is not yet valid";
    default:
      return std::string("x509: ") + X509_verify_cert_error_string(code);
  }
}

bool MethodSendsEmptyLength(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    if (c <= ' ' || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

struct Transport::Impl {
  TransportOptions opts;
  std::optional<asio::ssl::context> ssl_ctx;
  errors::Error init_err;
  std::once_flag tls_once;

  explicit Impl(TransportOptions o) : opts(std::move(o)) {}

  // Loading the trust store costs tens of milliseconds; plain-HTTP transports
  // (the camera's) never pay for it.
  void InitTLS() {
    std::call_once(tls_once, [this] { BuildTLS(); });
  }

  void BuildTLS() {
    try {
      ssl_ctx.emplace(asio::ssl::context::tls_client);
      SSL_CTX_set_min_proto_version(ssl_ctx->native_handle(), TLS1_2_VERSION);
      ssl_ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
      error_code ec;
      ssl_ctx->set_default_verify_paths(ec);
      if (!opts.tls.ca_file.empty()) {
        if (SSL_CTX_load_verify_locations(ssl_ctx->native_handle(), opts.tls.ca_file.c_str(), nullptr) != 1) {
          init_err = errors::Error::New("failed to load CA file " + format::Quote(opts.tls.ca_file) + ": " +
                                        OpenSSLErrorText());
        }
      }
      if (!init_err && (!opts.tls.cert_file.empty() || !opts.tls.key_file.empty())) {
        if (SSL_CTX_use_certificate_chain_file(ssl_ctx->native_handle(), opts.tls.cert_file.c_str()) != 1) {
          init_err = errors::Error::New("failed to load client certificate " + format::Quote(opts.tls.cert_file) +
                                        ": " + OpenSSLErrorText());
        } else if (SSL_CTX_use_PrivateKey_file(ssl_ctx->native_handle(), opts.tls.key_file.c_str(),
                                               SSL_FILETYPE_PEM) != 1) {
          init_err = errors::Error::New("failed to load client key " + format::Quote(opts.tls.key_file) + ": " +
                                        OpenSSLErrorText());
        } else if (SSL_CTX_check_private_key(ssl_ctx->native_handle()) != 1) {
          init_err = errors::Error::New("client certificate and key do not match");
        }
      }
    } catch (const std::exception& e) {
      init_err = errors::Error::New(std::string("failed to set up TLS: ") + e.what());
    }
  }
};

namespace {

// One request on one connection, driven on a private io_context by the calling
// thread. Cancellation (context end, connect time-out, stall) closes the socket
// from an event-loop handler, which ends whatever operation is pending.
class Exchange {
 public:
  enum class Abort { None, Context, ConnectTimeout, Stall };

  Exchange(Transport::Impl& t, Request& req) : t_(t), req_(req) {}

  errors::Result<Response> Run() {
    if (req_.ctx.Done()) return errors::Fail(req_.ctx.Err());
    const URL& u = req_.url;
    if (u.scheme != "http" && u.scheme != "https") {
      return errors::Fail(errors::Error::New("unsupported protocol scheme " + format::Quote(u.scheme)));
    }
    if (u.host.empty()) return errors::Fail(errors::Error::New("http: no Host in request URL"));
    tls_ = u.scheme == "https";
    if (tls_) {
      t_.InitTLS();
      if (t_.init_err) return errors::Fail(t_.init_err);
      stream_.emplace(ioc_, *t_.ssl_ctx);
    } else {
      socket_.emplace(ioc_);
    }
    host_ = u.Hostname();
    port_ = u.Port();
    if (port_.empty()) port_ = tls_ ? "443" : "80";

    cancel_reg_ = req_.ctx.OnCancel([this] {
      asio::post(ioc_, [this] { AbortWith(Abort::Context); });
    });

    if (auto r = Connect(); !r) return errors::Fail(r.error());
    if (tls_) {
      if (auto r = Handshake(); !r) return errors::Fail(r.error());
      auto res = Send(*stream_);
      Close();
      return res;
    }
    auto res = Send(*socket_);
    Close();
    return res;
  }

  ~Exchange() { cancel_reg_.Reset(); }

 private:
  tcp::socket& Socket() { return tls_ ? stream_->next_layer() : *socket_; }

  void Close() {
    error_code ec;
    Socket().shutdown(tcp::socket::shutdown_both, ec);
    Socket().close(ec);
  }

  void AbortWith(Abort why) {
    if (abort_ == Abort::None) abort_ = why;
    error_code ec;
    Socket().close(ec);
  }

  // Runs the event loop until the operation started by `start` has completed.
  template <class Start>
  error_code Await(Start&& start, size_t* bytes = nullptr) {
    bool done = false;
    error_code result;
    start([&](error_code ec, auto&&... rest) {
      result = ec;
      done = true;
      if constexpr (sizeof...(rest) == 1) {
        if constexpr ((std::is_integral_v<std::decay_t<decltype(rest)>> && ...)) {
          if (bytes) *bytes = (static_cast<size_t>(rest), ...);
        }
      }
    });
    ioc_.restart();
    while (!done && ioc_.run_one()) {
    }
    return result;
  }

  errors::Error AbortError(const error_code& ec, std::string_view op) {
    switch (abort_) {
      case Abort::Context:
        return req_.ctx.Err() ? req_.ctx.Err() : context::Canceled();
      case Abort::ConnectTimeout:
        return errors::Error::New("dial tcp " + Address() + ": i/o timeout");
      case Abort::Stall:
        return errors::Error::New("no data received for " + format::DurationString(t_.opts.stall_timeout));
      case Abort::None:
        break;
    }
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) return errors::Error::New("EOF");
    if (ec == bhttp::error::partial_message) return errors::Error::New("unexpected EOF");
    if (ec == asio::ssl::error::stream_truncated) return errors::Error::New("unexpected EOF");
    std::string text = LowerFirst(ec.message());
    if (!op.empty()) text = std::string(op) + ": " + text;
    return errors::Error::New(text);
  }

  std::string Address() const {
    if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + port_;
    return host_ + ":" + port_;
  }

  errors::Result<void> Connect() {
    asio::steady_timer timer(ioc_);
    if (t_.opts.connect_timeout.count() > 0) {
      timer.expires_after(t_.opts.connect_timeout);
      timer.async_wait([this](error_code ec) {
        if (!ec) {
          if (abort_ == Abort::None) abort_ = Abort::ConnectTimeout;
          resolver_.cancel();
          error_code ignored;
          Socket().close(ignored);
        }
      });
    }
    tcp::resolver::results_type endpoints;
    error_code ec = Await([&](auto handler) {
      resolver_.async_resolve(host_, port_, [&endpoints, handler](error_code e, tcp::resolver::results_type r) mutable {
        endpoints = std::move(r);
        handler(e);
      });
    });
    if (abort_ != Abort::None) return errors::Fail(AbortError(ec, ""));
    if (ec) return errors::Fail(errors::Error::New("dial tcp: lookup " + host_ + ": no such host"));
    ec = Await([&](auto handler) {
      asio::async_connect(Socket(), endpoints, [handler](error_code e, const tcp::endpoint&) mutable { handler(e); });
    });
    timer.cancel();
    if (abort_ != Abort::None) return errors::Fail(AbortError(ec, ""));
    if (ec) return errors::Fail(errors::Error::New("dial tcp " + Address() + ": connect: " + LowerFirst(ec.message())));
    error_code ignored;
    Socket().set_option(tcp::no_delay(true), ignored);
    return errors::Ok();
  }

  errors::Result<void> Handshake() {
    const TLSOptions& o = t_.opts.tls;
    std::string name = o.server_name.empty() ? host_ : o.server_name;
    bool verify = !(o.insecure_skip_verify || (o.loopback_insecure && IsLoopbackHost(host_)));
    SSL* ssl = stream_->native_handle();
    error_code aec;
    asio::ip::make_address(name, aec);
    bool is_ip = !aec;
    if (verify) {
      stream_->set_verify_mode(asio::ssl::verify_peer);
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (is_ip) {
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
      }
      if (!is_ip) SSL_set_tlsext_host_name(ssl, name.c_str());
    } else {
      stream_->set_verify_mode(asio::ssl::verify_none);
    }

    asio::steady_timer timer(ioc_);
    if (t_.opts.connect_timeout.count() > 0) {
      timer.expires_after(t_.opts.connect_timeout);
      timer.async_wait([this](error_code ec) {
        if (!ec) AbortWith(Abort::ConnectTimeout);
      });
    }
    error_code ec = Await([&](auto handler) { stream_->async_handshake(asio::ssl::stream_base::client, handler); });
    timer.cancel();
    if (abort_ != Abort::None) return errors::Fail(AbortError(ec, ""));
    if (ec) {
      long vr = SSL_get_verify_result(ssl);
      if (verify && vr != X509_V_OK) {
        return errors::Fail(errors::Error::New("tls: failed to verify certificate: " + VerifyErrorText(vr)));
      }
      return errors::Fail(errors::Error::New("remote error: tls: " + LowerFirst(ec.message())));
    }
    return errors::Ok();
  }

  template <class Stream>
  errors::Result<Response> Send(Stream& stream) {
    bhttp::request<bhttp::empty_body> hdr;
    hdr.version(11);
    hdr.method_string(req_.method);
    hdr.target(req_.url.RequestURI());
    hdr.set(bhttp::field::host, req_.host.empty() ? req_.url.host : req_.host);
    for (const auto& [k, v] : req_.header.Entries()) {
      if (k == "Host" || k == "Content-Length" || k == "Transfer-Encoding") continue;
      hdr.insert(k, v);
    }
    bool streamed = static_cast<bool>(req_.body_source);
    bool chunked = false;
    if (streamed) {
      if (req_.content_length >= 0) {
        hdr.set(bhttp::field::content_length, std::to_string(req_.content_length));
      } else {
        hdr.set(bhttp::field::transfer_encoding, "chunked");
        chunked = true;
      }
    } else if (!req_.body.empty() || MethodSendsEmptyLength(req_.method)) {
      hdr.set(bhttp::field::content_length, std::to_string(req_.body.size()));
    }

    bhttp::request_serializer<bhttp::empty_body> sr(hdr);
    error_code ec = Await([&](auto handler) { bhttp::async_write_header(stream, sr, handler); });
    if (ec) return errors::Fail(AbortError(ec, "write"));

    if (streamed) {
      if (auto r = Upload(stream, chunked); !r) {
        // Leave the peer with an incomplete body rather than one that looks whole.
        AbortWith(Abort::None);
        return errors::Fail(r.error());
      }
    } else if (!req_.body.empty()) {
      ec = Await([&](auto handler) { asio::async_write(stream, asio::buffer(req_.body), handler); });
      if (ec) return errors::Fail(AbortError(ec, "write"));
    }
    return Receive(stream);
  }

  template <class Stream>
  errors::Result<void> Upload(Stream& stream, bool chunked) {
    std::vector<char> buf(64 * 1024);
    int64_t total = 0;
    for (;;) {
      if (abort_ != Abort::None) return errors::Fail(AbortError({}, ""));
      auto n = req_.body_source(buf.data(), buf.size());
      if (!n) return errors::Fail(n.error());
      if (*n == 0) break;
      total += static_cast<int64_t>(*n);
      if (!chunked && total > req_.content_length) {
        return errors::Fail(errors::Error::New(Sprintf("http: ContentLength=%d with Body length %d",
                                                       req_.content_length, total)));
      }
      error_code ec;
      if (chunked) {
        ec = Await([&](auto handler) {
          asio::async_write(stream, bhttp::make_chunk(asio::buffer(buf.data(), *n)), handler);
        });
      } else {
        ec = Await([&](auto handler) { asio::async_write(stream, asio::buffer(buf.data(), *n), handler); });
      }
      if (ec) return errors::Fail(AbortError(ec, "write"));
    }
    if (!chunked && total != req_.content_length) {
      return errors::Fail(errors::Error::New(Sprintf("http: ContentLength=%d with Body length %d",
                                                     req_.content_length, total)));
    }
    if (chunked) {
      error_code ec = Await([&](auto handler) { asio::async_write(stream, bhttp::make_chunk_last(), handler); });
      if (ec) return errors::Fail(AbortError(ec, "write"));
    }
    return errors::Ok();
  }

  template <class Stream>
  errors::Result<Response> Receive(Stream& stream) {
    beast::flat_buffer fbuf;
    std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
    for (;;) {
      parser.emplace();
      parser->header_limit(t_.opts.max_header_bytes);
      parser->body_limit(boost::none);
      if (req_.method == "HEAD") parser->skip(true);
      error_code ec = Await([&](auto handler) { bhttp::async_read_header(stream, fbuf, *parser, handler); });
      if (ec) return errors::Fail(AbortError(ec, ""));
      int code = static_cast<int>(parser->get().result_int());
      // Interim answers (100 Continue and the like) precede the real one.
      if (code >= 100 && code < 200 && code != 101) continue;
      break;
    }
    auto& msg = parser->get();
    Response resp;
    resp.status_code = static_cast<int>(msg.result_int());
    resp.status = std::to_string(resp.status_code) + " " + std::string(msg.reason());
    for (const auto& f : msg) resp.header.Add(std::string(f.name_string()), std::string(f.value()));
    if (auto cl = parser->content_length()) resp.content_length = static_cast<int64_t>(*cl);

    std::vector<char> buf(64 * 1024);
    asio::steady_timer stall(ioc_);
    // The body of a redirect is never the content the sink waits for.
    bool to_sink = req_.body_sink && !(resp.status_code >= 300 && resp.status_code < 400 && resp.header.Has("Location"));
    bool watch = to_sink && t_.opts.stall_timeout.count() > 0;
    uint64_t total = 0;
    while (!parser->is_done()) {
      msg.body().data = buf.data();
      msg.body().size = buf.size();
      if (watch) {
        stall.expires_after(t_.opts.stall_timeout);
        stall.async_wait([this](error_code e) {
          if (!e) AbortWith(Abort::Stall);
        });
      }
      error_code ec = Await([&](auto handler) { bhttp::async_read_some(stream, fbuf, *parser, handler); });
      if (watch) stall.cancel();
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t n = buf.size() - msg.body().size;
      if (abort_ != Abort::None) return errors::Fail(AbortError(ec, ""));
      if (n > 0) {
        total += n;
        if (to_sink) {
          if (auto r = req_.body_sink(std::string_view(buf.data(), n)); !r) return errors::Fail(r.error());
        } else {
          if (t_.opts.max_body_bytes && total > t_.opts.max_body_bytes) {
            return errors::Fail(errors::Error::New("http: response body too large"));
          }
          resp.body.append(buf.data(), n);
        }
      }
      if (ec) return errors::Fail(AbortError(ec, ""));
    }
    return resp;
  }

  Transport::Impl& t_;
  Request& req_;
  asio::io_context ioc_{1};
  tcp::resolver resolver_{ioc_};
  std::optional<tcp::socket> socket_;
  std::optional<asio::ssl::stream<tcp::socket>> stream_;
  bool tls_ = false;
  std::string host_;
  std::string port_;
  Abort abort_ = Abort::None;
  context::Registration cancel_reg_;
};

}  // namespace

Transport::Transport(TransportOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}
Transport::~Transport() = default;

errors::Result<void> Transport::Init() const {
  impl_->InitTLS();
  if (impl_->init_err) return errors::Fail(impl_->init_err);
  return {};
}

errors::Result<Response> Transport::RoundTrip(Request& req) {
  Exchange ex(*impl_, req);
  return ex.Run();
}

std::shared_ptr<Transport> LoopbackAwareTransport(TransportOptions opts) {
  opts.tls.loopback_insecure = true;
  opts.tls.insecure_skip_verify = false;
  return std::make_shared<Transport>(std::move(opts));
}

Client::Client() : Client(ClientOptions{}) {}

Client::Client(ClientOptions opts)
    : timeout_(opts.timeout), max_redirects_(opts.max_redirects), transport_(std::move(opts.transport)) {
  if (!transport_) transport_ = std::make_shared<http::Transport>(std::move(opts.transport_options));
}

namespace {

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

std::string ErrorOp(const std::string& method) {
  if (method.empty()) return "Get";
  std::string op = method.substr(0, 1);
  for (size_t i = 1; i < method.size(); ++i) {
    op += static_cast<char>(std::tolower(static_cast<unsigned char>(method[i])));
  }
  return op;
}

std::string Redacted(const URL& u) {
  URL shown = u;
  size_t colon = shown.user.find(':');
  if (colon != std::string::npos) shown.user = shown.user.substr(0, colon) + ":***";
  return shown.String();
}

bool SameHostOrSubdomain(const std::string& from, const std::string& to) {
  if (from == to) return true;
  return to.size() > from.size() && to.compare(to.size() - from.size(), from.size(), from) == 0 &&
         to[to.size() - from.size() - 1] == '.';
}

}  // namespace

errors::Result<Response> Client::Do(Request& req) {
  Context caller = req.ctx;
  CancelFunc cancel;
  Context ctx = caller;
  if (timeout_.count() > 0) {
    auto [c, f] = context::WithTimeout(caller, std::chrono::duration_cast<context::Clock::duration>(timeout_));
    ctx = c;
    cancel = f;
  }
  const std::string op = ErrorOp(req.method);
  auto fail = [&](const URL& u, errors::Error cause) {
    std::string text = cause.What();
    if (timeout_.count() > 0 && cause.Is(context::DeadlineExceeded()) && !caller.Done()) {
      text += " (Client.Timeout exceeded while awaiting headers)";
    }
    return errors::Fail(errors::Error::Wrap(op + " " + format::Quote(Redacted(u)) + ": " + text, cause));
  };

  req.ctx = ctx;
  auto res = transport_->RoundTrip(req);
  req.ctx = caller;
  if (!res) {
    if (cancel) cancel();
    return fail(req.url, res.error());
  }
  // Redirects go out as new requests built from the original one.
  std::optional<Request> next;
  for (int hops = 0; IsRedirect(res->status_code) && max_redirects_ > 0; ++hops) {
    const Request& prev = next ? *next : req;
    std::string loc = res->header.Get("Location");
    if (loc.empty()) break;
    int code = res->status_code;
    bool keep_body = code == 307 || code == 308;
    if (keep_body && req.body_source) break;  // a stream cannot be sent twice
    if (hops + 1 > max_redirects_) {
      if (cancel) cancel();
      return fail(prev.url, errors::Error::New(Sprintf("stopped after %d redirects", max_redirects_)));
    }
    auto target = prev.url.Resolve(loc);
    if (!target) {
      if (cancel) cancel();
      return fail(prev.url, errors::Error::New("failed to parse Location header " + format::Quote(loc) + ": " +
                                               target.error().What()));
    }
    Request r;
    r.method = prev.method;
    if ((code == 301 || code == 302) && prev.method == "POST") r.method = "GET";
    if (code == 303 && prev.method != "GET" && prev.method != "HEAD") r.method = "GET";
    r.url = *target;
    r.header = req.header;
    if (!SameHostOrSubdomain(req.url.Hostname(), r.url.Hostname())) {
      for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) r.header.Del(h);
    }
    if (keep_body) {
      r.body = prev.body;
      r.content_length = prev.content_length;
    } else {
      r.header.Del("Content-Type");
      r.header.Del("Content-Length");
      r.content_length = 0;
    }
    r.body_sink = req.body_sink;
    r.ctx = ctx;
    next = std::move(r);
    res = transport_->RoundTrip(*next);
    if (!res) {
      if (cancel) cancel();
      return fail(next->url, res.error());
    }
  }
  if (cancel) cancel();
  return res;
}

errors::Result<Request> NewRequest(const Context& ctx, std::string method, std::string_view url, std::string body) {
  if (method.empty()) method = "GET";
  if (!ValidMethod(method)) return errors::Fail(errors::Error::New("net/http: invalid method " + format::Quote(method)));
  auto u = URL::Parse(url);
  if (!u) return errors::Fail(u.error());
  Request req;
  req.method = std::move(method);
  req.url = std::move(*u);
  req.body = std::move(body);
  req.content_length = static_cast<int64_t>(req.body.size());
  req.ctx = ctx;
  return req;
}

}  // namespace vexo::http
