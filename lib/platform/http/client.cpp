/*
 * Sends HTTP/1.1 requests over plain or TLS connections, with a keep-alive pool, time-outs and
 * redirects. Client::Do sets the overall deadline and follows redirects, calling
 * Transport::RoundTrip for each hop; that builds an Exchange, which takes an idle connection or
 * opens one, writes the request, reads the answer and then pools or closes the connection. The
 * calling thread blocks in runtime::Await while socket work runs on the connection's strand, so
 * closing the socket there is how a deadline ends a pending operation. Transport::Impl holds the
 * shared state: the pool under its mutex and a TLS context built once.
 */
#include "lib/platform/http/client.h"
#include "lib/platform/http/trust_store.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <sstream>
#include <array>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <sys/socket.h>
#include <cerrno>
#include <cstring>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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
#include "lib/platform/lookup/lookup.h"
#include "lib/platform/runtime/asio_runtime.h"
#include "lib/platform/runtime/await.h"

namespace vexo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An address with a zone suffix, such as fe80::1%eth0, is turned down before parsing.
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

// Takes the oldest queued error, then empties the thread's queue so that leftovers are not blamed
// for a later failure.
std::string OpenSSLErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Groups the common verify codes under three fixed messages; the rest keep OpenSSL's own wording.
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

// These methods announce Content-Length: 0 when they have no body; for the others Send leaves the
// length out.
bool MethodSendsEmptyLength(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// Holds the method to token characters, since it is written straight into the request line, where
// a space or line break would change how the line reads. An empty method and non-ASCII bytes fail
// too.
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

// How long a transport waits for the runtime to close the connections it drops.
constexpr auto kCloseWait = std::chrono::seconds(2);

// One connection of the transport: opened for a request, kept idle in the pool
// between requests when both sides allow it. Its I/O runs on its strand of the
// runtime; a request uses it from one caller thread at a time.
struct PooledConn {
  // The timer is built on the strand, so its handler does not run beside the connection's own I/O.
  // That is also why strand must stay declared before idle_timer.
  explicit PooledConn(asio::io_context& io) : strand(asio::make_strand(io)), idle_timer(strand) {}

  asio::strand<asio::io_context::executor_type> strand;
  // Open fills just one of socket and stream, the one that tls names, and Socket() dereferences it
  // on that basis.
  std::optional<tcp::socket> socket;
  std::optional<asio::ssl::stream<tcp::socket>> stream;
  // Bytes read beyond what the parser has consumed stay here between reads, so the buffer belongs
  // to the connection and not to one parser.
  beast::flat_buffer buf;
  bool tls = false;
  // The pool's map key; Put and Remove find the connection's queue by it.
  std::string key;
  asio::steady_timer idle_timer;  // closes the connection when it stays idle too long
  bool pooled = false;            // guarded by the pool's lock

  tcp::socket& Socket() { return tls ? stream->next_layer() : *socket; }
  // On the strand.
  void Close() {
    // Errors are dropped because the peer may have closed first, and because a connection closed
    // by a time-out is closed again by CloseNow.
    error_code ec;
    Socket().shutdown(tcp::socket::shutdown_both, ec);
    Socket().close(ec);
    idle_timer.cancel();
  }
  // A pooled connection is fit for another request when the peer has neither
  // closed it nor sent anything unasked (a TLS close_notify counts as sent).
  bool StillUsable() {
    // Leftover bytes in buf belong to no request and would be read as the start of the next
    // answer.
    if (!Socket().is_open() || buf.size() > 0) return false;
    char c;
    // Peeks at one byte without blocking or consuming it: 0 means the peer closed, 1 means unasked
    // data, and only a would-block error means an open, quiet connection.
    ssize_t n = ::recv(Socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

// Shared ownership lets idle timers hold the transport weakly, so one that fires after its
// destruction finds nothing and returns.
struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
  TransportOptions opts;
  std::shared_ptr<runtime::Runtime> rt;
  std::optional<asio::ssl::context> ssl_ctx;
  // Written inside BuildTLS only. As that runs once, a bad CA or key file fails each later https
  // request with the same error, while http requests go on.
  errors::Error init_err;
  std::once_flag tls_once;

  // Idle connections per "scheme://host:port", most recently used last.
  std::mutex pool_mu;
  std::map<std::string, std::deque<std::shared_ptr<PooledConn>>> idle;
  // Equals the sum of the queue lengths in idle; both change together under pool_mu.
  size_t idle_total = 0;
  bool closed = false;

  explicit Impl(TransportOptions o) : opts(std::move(o)), rt(runtime::OrDefault(opts.runtime)) {}

  asio::io_context& Io() { return runtime::IoContext(*rt); }

  // Loading the trust store costs tens of milliseconds; plain-HTTP transports
  // (the camera's) never pay for it.
  void InitTLS() {
    // Concurrent first requests wait here until one of them has built the context, so ssl_ctx and
    // init_err are settled when they are read afterwards.
    std::call_once(tls_once, [this] { BuildTLS(); });
  }

  void BuildTLS() {
    try {
      ssl_ctx.emplace(asio::ssl::context::tls_client);
      SSL_CTX_set_min_proto_version(ssl_ctx->native_handle(), TLS1_2_VERSION);
      ssl_ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
      error_code ec;
      if (opts.tls.ca_file.empty()) {
        // The process's one store, not a parsed copy of the bundle per client.
        if (auto r = UseSharedTrustStore(ssl_ctx->native_handle()); !r) init_err = r.error();
      } else {
        // A store of its own (the defaults and the file), so the file's CAs are
        // trusted by this client only.
        ssl_ctx->set_default_verify_paths(ec);
      }
      if (!opts.tls.ca_file.empty()) {
        if (SSL_CTX_load_verify_locations(ssl_ctx->native_handle(), opts.tls.ca_file.c_str(), nullptr) != 1) {
          init_err = errors::Error::New("failed to load CA file " + format::Quote(opts.tls.ca_file) + ": " +
                                        OpenSSLErrorText());
        }
      }
      // Naming either file asks for a client certificate, so one without the other ends in a load
      // error instead of a connection that silently lacks it.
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

  // An idle connection for key that the peer has not closed, or null.
  std::shared_ptr<PooledConn> Take(const std::string& key) {
    // Dead connections are gathered here and closed after the lock is released, because CloseNow
    // can block for as long as kCloseWait.
    std::vector<std::shared_ptr<PooledConn>> stale;
    std::shared_ptr<PooledConn> found;
    {
      std::lock_guard<std::mutex> lk(pool_mu);
      auto it = idle.find(key);
      if (it == idle.end()) return nullptr;
      auto& q = it->second;
      while (!q.empty()) {
        // Starts from the most recently used end, where the peer is least likely to have closed
        // already, and works back until one passes.
        auto c = std::move(q.back());
        q.pop_back();
        idle_total--;
        c->pooled = false;
        if (c->StillUsable()) {
          found = std::move(c);
          break;
        }
        stale.push_back(std::move(c));
      }
      if (q.empty()) idle.erase(it);
    }
    CloseNow(std::move(stale));
    // The timer belongs to the strand, so the cancel is posted. If the timer has fired already,
    // Remove finds pooled false and leaves the connection to this request.
    if (found) asio::post(found->strand, [found] { found->idle_timer.cancel(); });
    return found;
  }

  // Keeps c for the next request to its host, within the bounds; closes it otherwise.
  void Put(std::shared_ptr<PooledConn> c) {
    std::shared_ptr<PooledConn> evicted;
    bool keep = false;
    {
      std::lock_guard<std::mutex> lk(pool_mu);
      // Creates the queue when the host has none; the empty check below takes it out again if c is
      // not kept.
      auto& q = idle[c->key];
      if (!closed && opts.max_idle_per_host > 0 && opts.max_idle > 0) {
        // With 2 allowed per host and 2 queued, the oldest leaves and c joins, so the queue stays
        // at 2. The total limit is looked at only when the host has room, and then the first
        // non-empty queue in key order gives up its oldest.
        if (q.size() >= static_cast<size_t>(opts.max_idle_per_host)) {
          evicted = std::move(q.front());
          q.pop_front();
          idle_total--;
        } else if (idle_total >= static_cast<size_t>(opts.max_idle)) {
          for (auto& [k, other] : idle) {
            if (!other.empty()) {
              evicted = std::move(other.front());
              other.pop_front();
              idle_total--;
              break;
            }
          }
        }
        if (evicted) evicted->pooled = false;
        c->pooled = true;
        // Queues a copy, since c is still needed below to arm its timer.
        q.push_back(c);
        idle_total++;
        keep = true;
      }
      if (q.empty()) idle.erase(c->key);
    }
    if (!keep) {
      std::vector<std::shared_ptr<PooledConn>> closing{std::move(c)};
      if (evicted) closing.push_back(std::move(evicted));
      CloseNow(std::move(closing));
      return;
    }
    if (evicted) CloseNow({std::move(evicted)});
    if (opts.idle_timeout.count() > 0) {
      std::weak_ptr<Impl> weak = weak_from_this();
      // The timer holds the connection weakly: a connection is freed (with its
      // TLS state) by whoever drops it last, never by a cancelled timer's
      // completion left in the runtime's queue.
      std::weak_ptr<PooledConn> weak_conn = c;
      // Arming is posted because the timer is touched on the strand only. The limit is copied into
      // the handler, as the transport may be gone when it runs.
      asio::post(c->strand, [c, weak, weak_conn, limit = opts.idle_timeout] {
        c->idle_timer.expires_after(limit);
        c->idle_timer.async_wait([weak, weak_conn](error_code ec) {
          // A cancelled wait also ends here, with an error set.
          if (ec) return;
          auto self = weak.lock();
          auto conn = weak_conn.lock();
          // Settles the race with Take: whichever clears pooled first under the lock owns the
          // connection, so the timer does not close one that a request has taken.
          if (!self || !conn || !self->Remove(conn)) return;
          conn->Close();
        });
      });
    }
  }

  // Takes c out of the pool; false when a request took it meanwhile.
  bool Remove(const std::shared_ptr<PooledConn>& c) {
    std::lock_guard<std::mutex> lk(pool_mu);
    if (!c->pooled) return false;
    auto it = idle.find(c->key);
    if (it != idle.end()) {
      auto& q = it->second;
      q.erase(std::remove(q.begin(), q.end(), c), q.end());
      if (q.empty()) idle.erase(it);
    }
    c->pooled = false;
    idle_total--;
    return true;
  }

  // Empties the pool under the lock and closes outside it. Connections in use are not in the pool,
  // so they are left alone.
  void CloseIdle() {
    std::vector<std::shared_ptr<PooledConn>> all;
    {
      std::lock_guard<std::mutex> lk(pool_mu);
      for (auto& [k, q] : idle) {
        for (auto& c : q) {
          c->pooled = false;
          all.push_back(c);
        }
      }
      idle.clear();
      idle_total = 0;
    }
    CloseNow(std::move(all));
  }

  // Closes conns on their strands and frees them on the calling thread, so that
  // their TLS state is gone when this returns (a transport dropped at the end of
  // the process leaves nothing for the runtime to free while OpenSSL is torn
  // down). On a runtime thread, or when the runtime has stopped, the closes are
  // only queued.
  void CloseNow(std::vector<std::shared_ptr<PooledConn>> conns) {
    if (conns.empty()) return;
    if (runtime::OnRuntimeThread() || Io().stopped()) {
      // Waiting here could block the very thread that has to run the closes. Each handler owns its
      // connection, which keeps it alive until then.
      for (auto& c : conns) asio::post(c->strand, [c] { c->Close(); });
      return;
    }
    // Counts the closes still to run; the handler that sees 1 before its subtraction is the last
    // and releases the waiter. Counter and promise are shared, so a handler that runs after the
    // wait has timed out still finds them.
    auto left = std::make_shared<std::atomic<size_t>>(conns.size());
    auto all_closed = std::make_shared<std::promise<void>>();
    auto closed = all_closed->get_future();
    for (auto& c : conns) {
      // Takes a raw pointer so that the handler is not the last owner; conns, or the kept list
      // after a time-out, holds the object meanwhile.
      asio::post(c->strand, [p = c.get(), left, all_closed] {
        p->Close();
        if (left->fetch_sub(1) == 1) all_closed->set_value();
      });
    }
    if (closed.wait_for(kCloseWait) != std::future_status::ready) {
      // The runtime did not get to them: they stay allocated rather than be freed
      // under a close still queued.
      static auto* kept = new std::vector<std::shared_ptr<PooledConn>>();
      static std::mutex kept_mu;
      std::lock_guard lk(kept_mu);
      for (auto& c : conns) kept->push_back(std::move(c));
    }
  }
};

namespace {

// Methods that can be repeated without a second effect. Send asks this before a retry when part of
// the request was already written.
bool IdempotentMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE";
}

// The ways a dead keep-alive connection shows itself: an orderly close, a reset, a write to a
// closed pipe, or a message or TLS stream cut short.
bool PeerClosed(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == bhttp::error::partial_message ||
         ec == asio::ssl::error::stream_truncated;
}

// One request on one connection (a pooled one or a new one). Blocking steps go
// through the runtime bridge; cancellation (context end, connect time-out, stall)
// closes the socket on the connection's strand, which ends the pending operation.
class Exchange {
 public:
  // Records why a wait was ended. The operation itself then reports little more than a closed
  // socket, so AbortError takes the reason from here before it looks at the error code.
  enum class Abort { None, Context, ConnectTimeout, HeaderTimeout, Stall };

  // Keeps references to the transport and the request, so both must outlive the exchange;
  // RoundTrip blocks until Run returns.
  Exchange(Transport::Impl& t, Request& req) : t_(t), req_(req) {}

  errors::Result<Response> Run() {
    // A context that has already ended fails here, before a connection is taken or opened.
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
    }
    host_ = u.Hostname();
    port_ = u.Port();
    if (port_.empty()) port_ = tls_ ? "443" : "80";
    key_ = u.scheme + "://" + Address();

    if (auto pooled = t_.Take(key_)) {
      conn_ = std::move(pooled);
      reused_ = true;
      auto res = Exchange1();
      // Send sets retry_fresh_ only when resending is acceptable; any other failure stands.
      if (res || !retry_fresh_) return res;
      // The peer closed the idle connection before it saw the request: send it
      // again on a new connection.
      conn_.reset();
      // With this false, the second attempt cannot ask for a third.
      reused_ = false;
      retry_fresh_ = false;
      abort_ = Abort::None;
    }
    if (auto r = Open(); !r) return errors::Fail(r.error());
    return Exchange1();
  }

 private:
  tcp::socket& Socket() { return conn_->Socket(); }

  // Runs one step on the connection's strand, bounded by the request's context
  // (and `limit` with `why` as the reason when it passes).
  template <class Start>
  runtime::Outcome Step(Start&& start, Abort why = Abort::None, context::Clock::time_point limit = {}) {
    auto out = runtime::Await(
        conn_->strand, req_.ctx, std::forward<Start>(start), [this] { conn_->Close(); }, limit);
    // Keeps the first reason, so a later one cannot overwrite it; when the context and the limit
    // both end in one step, the context wins.
    if (out.ctx_ended && abort_ == Abort::None) abort_ = Abort::Context;
    if (out.timed_out && abort_ == Abort::None) abort_ = why;
    return out;
  }

  // A recorded abort outranks ec, which is then only its consequence. Of the rest, the named cases
  // have fixed texts, and op is put in front of system messages only.
  errors::Error AbortError(const error_code& ec, std::string_view op) {
    switch (abort_) {
      case Abort::Context: {
        errors::Error err = req_.ctx.Err() ? req_.ctx.Err() : context::Canceled();
        // Once the header has arrived the error carries WhileReadingBody, by which Client::Do
        // picks its time-out text.
        if (header_done_) return errors::Error::WithPayload(err.What(), WhileReadingBody{}, err);
        return err;
      }
      case Abort::ConnectTimeout:
        return errors::Error::New("dial tcp " + Address() + ": i/o timeout");
      case Abort::HeaderTimeout:
        return errors::Error::New("net/http: timeout awaiting response headers");
      case Abort::Stall:
        return errors::Error::New("no data received for " + format::DurationString(t_.opts.stall_timeout));
      case Abort::None:
        break;
    }
    // Marks a blocking call made from a runtime thread, which would wait for work that runtime
    // threads have to do.
    if (ec == asio::error::operation_not_supported) {
      return errors::Error::New("http: blocking request made on an I/O runtime thread");
    }
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) return errors::Error::New("EOF");
    if (ec == bhttp::error::partial_message) return errors::Error::New("unexpected EOF");
    if (ec == asio::ssl::error::stream_truncated) return errors::Error::New("unexpected EOF");
    std::string text = LowerFirst(ec.message());
    if (!op.empty()) text = std::string(op) + ": " + text;
    return errors::Error::New(text);
  }

  // Brackets an IPv6 host so that the port's colon stands apart: ::1 and 443 give [::1]:443.
  std::string Address() const {
    if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + port_;
    return host_ + ":" + port_;
  }

  errors::Result<void> Open() {
    conn_ = std::make_shared<PooledConn>(t_.Io());
    conn_->tls = tls_;
    conn_->key = key_;
    if (tls_) {
      // Either kind is built on the strand, so its completion handlers run there.
      conn_->stream.emplace(conn_->strand, *t_.ssl_ctx);
    } else {
      conn_->socket.emplace(conn_->strand);
    }
    context::Clock::time_point limit{};
    // One deadline covers lookup, connect and handshake together: with 10 s allowed and 4 s spent
    // on the first two, the handshake has 6 s left.
    if (t_.opts.connect_timeout.count() > 0) limit = context::Clock::now() + t_.opts.connect_timeout;
    if (auto r = Connect(limit); !r) return r;
    if (tls_) return Handshake(limit);
    return errors::Ok();
  }

  errors::Result<void> Connect(context::Clock::time_point limit) {
    // A literal address needs no lookup (and no resolver thread).
    error_code aec;
    auto literal = asio::ip::make_address(host_, aec);
    std::vector<tcp::endpoint> endpoints;
    if (!aec) {
      endpoints.emplace_back(literal, static_cast<unsigned short>(std::stoi(port_)));
    } else {
      // The lookup runs off the runtime; the request's context and the connect
      // limit end the wait for it, and its late answer is dropped.
      std::shared_ptr<lookup::Pending> pending;
      // Starts as a failure, so it cannot pass for an answer if the wait ends first.
      lookup::Result found = errors::Fail(errors::Error());
      auto out = runtime::Await(
          conn_->strand, req_.ctx,
          [&](auto done) {
            pending = lookup::Start(Context::Background(), host_, port_,
                                    [&found, done, strand = conn_->strand](lookup::Result r) mutable {
                                      found = std::move(r);
                                      // The answer is stored first and done is then posted to the
                                      // strand, where Await's other completions run as well.
                                      asio::post(strand, [done]() mutable { done(error_code{}); });
                                    },
                                    t_.opts.resolve);
          },
          [&] { pending->Abandon(); }, limit);
      // This wait does not go through Step, so the reason is recorded by hand; its cancel callback
      // gives up the lookup instead of closing a socket.
      if (out.ctx_ended) abort_ = Abort::Context;
      if (out.timed_out) return errors::Fail(errors::Error::New("dial tcp: lookup " + host_ + ": i/o timeout"));
      if (abort_ != Abort::None) return errors::Fail(AbortError(out.ec, ""));
      if (out.ec == asio::error::operation_not_supported) return errors::Fail(AbortError(out.ec, ""));
      if (!found) return errors::Fail(errors::Error::New("dial tcp: " + found.error().What()));
      for (const lookup::Address& a : *found) {
        tcp::endpoint ep;
        // Copies the raw socket address in; resize then tells the endpoint how many of the bytes
        // count, which differs between IPv4 and IPv6.
        std::memcpy(ep.data(), &a.storage, a.length);
        ep.resize(a.length);
        endpoints.push_back(ep);
      }
    }
    auto out = Step(
        [&](auto done) {
          // Tries the endpoints in order until one accepts; the limit covers all the tries
          // together.
          asio::async_connect(Socket(), endpoints, [done](error_code e, const tcp::endpoint&) mutable { done(e); });
        },
        Abort::ConnectTimeout, limit);
    if (abort_ != Abort::None || out.ec == asio::error::operation_not_supported) {
      return errors::Fail(AbortError(out.ec, ""));
    }
    if (out.ec) {
      return errors::Fail(errors::Error::New("dial tcp " + Address() + ": connect: " + LowerFirst(out.ec.message())));
    }
    error_code ignored;
    // Sends small writes at once instead of holding them for an acknowledgement. A failure to set
    // it costs only latency, so it is ignored.
    Socket().set_option(tcp::no_delay(true), ignored);
    return errors::Ok();
  }

  errors::Result<void> Handshake(context::Clock::time_point limit) {
    const TLSOptions& o = t_.opts.tls;
    std::string name = o.server_name.empty() ? host_ : o.server_name;
    // The loopback exception looks at host_, the host being dialled, and not at server_name, so
    // renaming the expected certificate does not widen it.
    bool verify = !(o.insecure_skip_verify || (o.loopback_insecure && IsLoopbackHost(host_)));
    auto& stream = *conn_->stream;
    SSL* ssl = stream.native_handle();
    error_code aec;
    asio::ip::make_address(name, aec);
    bool is_ip = !aec;
    if (verify) {
      // Without a ca_file the connection uses the process's shared store; with one, the context's
      // own store from BuildTLS stays in force.
      if (o.ca_file.empty()) {
        if (auto r = UseSharedTrustStore(ssl); !r) return errors::Fail(r.error());
      }
      stream.set_verify_mode(asio::ssl::verify_peer);
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      // A wildcard has to be a whole label: * matches, while w* does not.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // An address is compared with the certificate's IP entries and any other name with its host
      // names, so each needs its own call.
      if (is_ip) {
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
      }
      if (!is_ip) SSL_set_tlsext_host_name(ssl, name.c_str());
    } else {
      stream.set_verify_mode(asio::ssl::verify_none);
    }
    auto out = Step([&](auto done) { stream.async_handshake(asio::ssl::stream_base::client, done); },
                    Abort::ConnectTimeout, limit);
    if (abort_ != Abort::None || out.ec == asio::error::operation_not_supported) {
      return errors::Fail(AbortError(out.ec, ""));
    }
    if (out.ec) {
      // A rejected certificate also ends as a plain handshake error, so the verify result is asked
      // first to report the real cause.
      long vr = SSL_get_verify_result(ssl);
      if (verify && vr != X509_V_OK) {
        return errors::Fail(errors::Error::New("tls: failed to verify certificate: " + VerifyErrorText(vr)));
      }
      return errors::Fail(errors::Error::New("remote error: tls: " + LowerFirst(out.ec.message())));
    }
    return errors::Ok();
  }

  // The request and its answer on conn_; gives the connection back to the pool
  // when it may carry another request.
  errors::Result<Response> Exchange1() {
    auto res = tls_ ? Send(*conn_->stream) : Send(*conn_->socket);
    // Either branch moves conn_ out, so it is null afterwards and Run has to open another before a
    // second attempt.
    if (res && reusable_) {
      t_.Put(std::move(conn_));
    } else {
      std::vector<std::shared_ptr<PooledConn>> done;
      done.push_back(std::move(conn_));
      t_.CloseNow(std::move(done));
    }
    return res;
  }

  // Starts from a clean state, since Run may call it twice on one Exchange. A request without
  // body_source is written and its answer begun in one step; a streamed one takes separate steps
  // for the head, the upload and the answer.
  template <class Stream>
  errors::Result<Response> Send(Stream& stream) {
    hdr_ = {};
    resp_ = {};
    got_response_bytes_ = write_failed_ = body_too_large_ = header_done_ = false;
    total_ = 0;
    sent_ = 0;
    hdr_.version(11);
    hdr_.method_string(req_.method);
    hdr_.target(req_.url.RequestURI());
    hdr_.set(bhttp::field::host, req_.host.empty() ? req_.url.host : req_.host);
    for (const auto& [k, v] : req_.header.Entries()) {
      // These three are derived from the request's own fields; copying the caller's as well could
      // give two values that disagree.
      if (k == "Host" || k == "Content-Length" || k == "Transfer-Encoding") continue;
      hdr_.insert(k, v);
    }
    bool streamed = static_cast<bool>(req_.body_source);
    bool chunked = false;
    if (streamed) {
      // A negative content_length means the size is unknown, so the body goes out chunked.
      if (req_.content_length >= 0) {
        hdr_.set(bhttp::field::content_length, std::to_string(req_.content_length));
      } else {
        hdr_.set(bhttp::field::transfer_encoding, "chunked");
        chunked = true;
      }
    } else if (!req_.body.empty() || MethodSendsEmptyLength(req_.method)) {
      hdr_.set(bhttp::field::content_length, std::to_string(req_.body.size()));
    }
    // A Connection: close from the caller keeps this connection out of the pool afterwards.
    close_requested_ = !hdr_.keep_alive();
    {
      std::ostringstream os;
      // The write takes raw buffers, so the head is rendered to text and held in head_, which must
      // stay unchanged until the write ends.
      os << hdr_.base();
      head_ = os.str();
    }
    // A whole body goes out with the header in one write, and the answer is read
    // in the same step unless it is streamed to a sink.
    to_sink_ = static_cast<bool>(req_.body_sink);
    bool one_step = !streamed;
    // The header's time-out runs from here: the connection is made.
    auto header_limit = [this] {
      const auto t = t_.opts.response_header_timeout;
      return t.count() > 0 ? context::Clock::now() + t : context::Clock::time_point{};
    };
    auto out = Step([&](auto done) {
      // For a streamed request the second buffer is empty and adds nothing, so only the head goes
      // out.
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), asio::buffer(one_step ? std::string_view(req_.body)
                                                                                         : std::string_view())};
      asio::async_write(stream, bufs, [this, &stream, done, one_step](error_code ec, size_t n) mutable {
        // Added before the error is tested, because even a partial write counts when a retry is
        // considered.
        sent_ += n;
        if (ec) return Failed(ec, true, done);
        if (!one_step) return done(ec);
        ReadHeader(stream, done);
      });
    }, Abort::HeaderTimeout, one_step ? header_limit() : context::Clock::time_point{});
    if (streamed && !out.ec && abort_ == Abort::None) {
      if (auto r = Upload(stream, chunked); !r) {
        // Leave the peer with an incomplete body rather than one that looks whole.
        Abandon();
        return errors::Fail(r.error());
      }
      out = Step([&](auto done) { ReadHeader(stream, done); }, Abort::HeaderTimeout, header_limit());
    }
    // Comes before the general error, which would only describe the message_size code that
    // ReadBody used to stop.
    if (body_too_large_) return errors::Fail(errors::Error::New("http: response body too large"));
    if (out.ec || abort_ != Abort::None) {
      // A reused connection that the peer had closed before it saw anything of
      // this request: worth one more try on a new connection.
      if (reused_ && abort_ == Abort::None && !got_response_bytes_ && !streamed && PeerClosed(out.ec) &&
          (sent_ == 0 || IdempotentMethod(req_.method))) {
        retry_fresh_ = true;
      }
      return errors::Fail(AbortError(out.ec, write_failed_ ? "write" : ""));
    }
    // on_header runs on the caller's thread before the sink gets its first byte, and an error from
    // it ends the exchange.
    if (to_sink_now_ && req_.on_header) {
      if (auto r = req_.on_header(resp_); !r) {
        Abandon();
        return errors::Fail(r.error());
      }
    }
    if (!parser_->is_done() && to_sink_now_) {
      if (auto r = ReceiveToSink(stream); !r) return errors::Fail(r.error());
    }
    // An unread rest of the body would be taken for the next answer, so the parser must be done as
    // well as both sides willing.
    reusable_ = !close_requested_ && parser_->is_done() && parser_->keep_alive() && abort_ == Abort::None;
    return std::move(resp_);
  }

  template <class Done>
  void Failed(error_code ec, bool writing, Done& done) {
    // Tells Send which direction failed, so that it can put "write" before the error text.
    write_failed_ = writing;
    done(ec);
  }

  void Abandon() {
    auto c = conn_;
    // Waits for the close under a background context, so a request that has already ended does not
    // cut it short. The copy c keeps the connection alive meanwhile.
    runtime::Await(c->strand, Context::Background(), [c](auto done) { c->Close(); done(error_code{}); }, [] {});
    reusable_ = false;
  }

  // On the strand: reads the answer's header (skipping interim answers), then,
  // unless it goes to a sink, the whole body.
  template <class Stream, class Done>
  void ReadHeader(Stream& stream, Done done) {
    // A parser handles one message, so each interim answer and the final one get a new one; bytes
    // already read ahead remain in buf.
    parser_.emplace();
    parser_->header_limit(t_.opts.max_header_bytes);
    // Lifts the parser's built-in body limit; ReadBody counts the bytes itself.
    parser_->body_limit(boost::none);
    // The answer to HEAD may state a length but has no body, so without this the parser would wait
    // for bytes that do not come.
    if (req_.method == "HEAD") parser_->skip(true);
    bhttp::async_read_header(stream, conn_->buf, *parser_, [this, &stream, done](error_code ec, size_t n) mutable {
      // Any byte of an answer rules out the retry on a new connection.
      if (n > 0) got_response_bytes_ = true;
      if (ec) return done(ec);
      int code = static_cast<int>(parser_->get().result_int());
      // Interim answers (100 Continue and the like) precede the real one.
      if (code >= 100 && code < 200 && code != 101) return ReadHeader(stream, done);
      // 101 also gets here, since it is final and not an interim answer.
      header_done_ = true;
      auto& msg = parser_->get();
      resp_.status_code = code;
      resp_.status = std::to_string(code) + " " + std::string(msg.reason());
      for (const auto& f : msg) resp_.header.Add(std::string(f.name_string()), std::string(f.value()));
      if (auto cl = parser_->content_length()) resp_.content_length = static_cast<int64_t>(*cl);
      // The body of a redirect is never the content the sink waits for.
      to_sink_now_ = to_sink_ && !(code >= 300 && code < 400 && resp_.header.Has("Location"));
      // Ending the step here lets on_header and the sink run on the caller's thread instead of the
      // strand.
      if (to_sink_now_) return done(ec);
      body_buf_.resize(64 * 1024);
      ReadBody(stream, done);
    });
  }

  // Calls itself from each completion until the parser is done, reusing one 64 KiB buffer and
  // appending what arrived to resp_.body.
  template <class Stream, class Done>
  void ReadBody(Stream& stream, Done done) {
    if (parser_->is_done()) return done(error_code{});
    auto& msg = parser_->get();
    msg.body().data = body_buf_.data();
    msg.body().size = body_buf_.size();
    bhttp::async_read_some(stream, conn_->buf, *parser_, [this, &stream, done](error_code ec, size_t) mutable {
      // need_buffer only says that the buffer is full, so it is cleared and reading goes on.
      if (ec == bhttp::error::need_buffer) ec = {};
      // The parser leaves the unused space in size: with 60000 of 65536 left, 5536 bytes arrived.
      size_t n = body_buf_.size() - parser_->get().body().size;
      if (n > 0) {
        total_ += n;
        // Zero in either limit means none from that side. The test comes before the append, so the
        // stored body does not pass a limit.
        if ((t_.opts.max_body_bytes && total_ > t_.opts.max_body_bytes) ||
            (req_.max_body_bytes && total_ > req_.max_body_bytes)) {
          body_too_large_ = true;
          return done(error_code(asio::error::message_size));
        }
        resp_.body.append(body_buf_.data(), n);
      }
      // Looked at last, so bytes that came along with an error are counted and stored first.
      if (ec) return done(ec);
      ReadBody(stream, done);
    });
  }

  // Pulls pieces of up to 64 KiB from the source on the caller's thread and finishes writing each
  // before asking for the next, so one buffer is enough. A piece of length zero ends the body.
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
      // Tested before the write: with 10 bytes announced and 12 supplied, the extra 2 would reach
      // the peer as the start of another request.
      if (!chunked && total > req_.content_length) {
        return errors::Fail(errors::Error::New(Sprintf("http: ContentLength=%d with Body length %d",
                                                       req_.content_length, total)));
      }
      runtime::Outcome out;
      if (chunked) {
        out = Step([&](auto done) { asio::async_write(stream, bhttp::make_chunk(asio::buffer(buf.data(), *n)), done); });
      } else {
        out = Step([&](auto done) { asio::async_write(stream, asio::buffer(buf.data(), *n), done); });
      }
      if (out.ec || abort_ != Abort::None) return errors::Fail(AbortError(out.ec, "write"));
    }
    // Too short a body fails as well, since the peer would go on waiting for the rest.
    if (!chunked && total != req_.content_length) {
      return errors::Fail(errors::Error::New(Sprintf("http: ContentLength=%d with Body length %d",
                                                     req_.content_length, total)));
    }
    if (chunked) {
      // The closing chunk goes out only after the source has ended well; without it the peer can
      // tell that the body is incomplete.
      auto out = Step([&](auto done) { asio::async_write(stream, bhttp::make_chunk_last(), done); });
      if (out.ec || abort_ != Abort::None) return errors::Fail(AbortError(out.ec, "write"));
    }
    return errors::Ok();
  }

  // Streamed download: each chunk goes to the sink on the caller's thread.
  template <class Stream>
  errors::Result<void> ReceiveToSink(Stream& stream) {
    std::vector<char> buf(64 * 1024);
    auto& msg = parser_->get();
    bool watch = t_.opts.stall_timeout.count() > 0;
    while (!parser_->is_done()) {
      msg.body().data = buf.data();
      msg.body().size = buf.size();
      context::Clock::time_point limit{};
      // Renewed for each read, so it bounds silence and not the whole download: with 30 s allowed,
      // a transfer may take an hour as long as data keeps coming.
      if (watch) limit = context::Clock::now() + t_.opts.stall_timeout;
      auto out = Step([&](auto done) { bhttp::async_read_some(stream, conn_->buf, *parser_, done); }, Abort::Stall,
                      limit);
      error_code ec = out.ec;
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t n = buf.size() - msg.body().size;
      // An abort discards the bytes of this read, whereas other errors are reported only after the
      // sink has had them.
      if (abort_ != Abort::None) return errors::Fail(AbortError(ec, ""));
      if (n > 0) {
        if (auto r = req_.body_sink(std::string_view(buf.data(), n)); !r) return errors::Fail(r.error());
      }
      if (ec) return errors::Fail(AbortError(ec, ""));
    }
    return errors::Ok();
  }

  Transport::Impl& t_;
  Request& req_;
  std::shared_ptr<PooledConn> conn_;
  bool tls_ = false;
  std::string host_;
  std::string port_;
  std::string key_;
  Abort abort_ = Abort::None;
  bool reused_ = false;
  bool retry_fresh_ = false;
  // Set at the end of a successful Send; when false, Exchange1 closes the connection instead of
  // pooling it.
  bool reusable_ = false;
  bool close_requested_ = false;
  bool write_failed_ = false;
  bool got_response_bytes_ = false;
  bool to_sink_ = false;
  // to_sink_ says that a sink was given; this says that the answer at hand goes to it, which is
  // not so for a redirect.
  bool to_sink_now_ = false;
  bool body_too_large_ = false;
  bool header_done_ = false;  // the answer's (final) header has arrived
  uint64_t total_ = 0;
  size_t sent_ = 0;  // bytes of the request written to the connection
  bhttp::request<bhttp::empty_body> hdr_;
  std::string head_;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser_;
  std::vector<char> body_buf_;
  Response resp_;
};

}  // namespace

Transport::Transport(TransportOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}
// Closes the idle connections while impl_ still exists; off the runtime's threads it also waits
// for them.
Transport::~Transport() { impl_->CloseIdle(); }

// Lets a caller learn of bad TLS files before the first request, and builds the very context that
// later requests use.
errors::Result<void> Transport::Init() const {
  impl_->InitTLS();
  if (impl_->init_err) return errors::Fail(impl_->init_err);
  return {};
}

errors::Result<Response> Transport::RoundTrip(Request& req) {
  // A new Exchange for each call keeps the request's state out of the transport; only the pool and
  // the TLS context are shared.
  Exchange ex(*impl_, req);
  return ex.Run();
}

std::shared_ptr<Transport> LoopbackAwareTransport(TransportOptions opts) {
  // Overrides both flags from the caller, so verification is skipped for loopback hosts alone.
  opts.tls.loopback_insecure = true;
  opts.tls.insecure_skip_verify = false;
  return std::make_shared<Transport>(std::move(opts));
}

Client::Client() : Client(ClientOptions{}) {}

Client::Client(ClientOptions opts)
    : timeout_(opts.timeout), max_redirects_(opts.max_redirects), max_body_bytes_(opts.max_body_bytes), transport_(std::move(opts.transport)) {
  // transport_options count only when no transport was passed in.
  if (!transport_) transport_ = std::make_shared<http::Transport>(std::move(opts.transport_options));
}

namespace {

// Other 3xx codes, such as 300 and 304, go back to the caller as they are.
bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Builds the first word of error texts: GET becomes Get, and an empty method counts as GET.
std::string ErrorOp(const std::string& method) {
  if (method.empty()) return "Get";
  std::string op = method.substr(0, 1);
  for (size_t i = 1; i < method.size(); ++i) {
    op += static_cast<char>(std::tolower(static_cast<unsigned char>(method[i])));
  }
  return op;
}

// Works on a copy, in which user:pw becomes user:***, so a password does not end up in error
// texts.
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
    // One deadline spans the whole call, since each redirected request gets this same context.
    auto [c, f] = context::WithTimeout(caller, std::chrono::duration_cast<context::Clock::duration>(timeout_));
    ctx = c;
    cancel = f;
  }
  const std::string op = ErrorOp(req.method);
  auto fail = [&](const URL& u, errors::Error cause) {
    std::string text = cause.What();
    // The deadline is put down to the client's time-out only while the caller's own context has
    // not ended.
    if (timeout_.count() > 0 && cause.Is(context::DeadlineExceeded()) && !caller.Done()) {
      text += cause.As<WhileReadingBody>() ? " (Client.Timeout exceeded while reading body)"
                                           : " (Client.Timeout exceeded while awaiting headers)";
    }
    return errors::Fail(errors::Error::Wrap(op + " " + format::Quote(Redacted(u)) + ": " + text, cause));
  };

  req.ctx = ctx;
  // The client's limit fills in only where the request sets none, and it stays in req after the
  // call.
  if (req.max_body_bytes == 0) req.max_body_bytes = max_body_bytes_;
  auto res = transport_->RoundTrip(req);
  // Puts the caller's context back, so req is not left with one that this call is about to cancel.
  req.ctx = caller;
  if (!res) {
    if (cancel) cancel();
    return fail(req.url, res.error());
  }
  // Redirects go out as new requests built from the original one.
  std::optional<Request> next;
  // With max_redirects_ at 0 the loop is skipped and the redirect itself is returned.
  for (int hops = 0; IsRedirect(res->status_code) && max_redirects_ > 0; ++hops) {
    const Request& prev = next ? *next : req;
    std::string loc = res->header.Get("Location");
    if (loc.empty()) break;
    int code = res->status_code;
    bool keep_body = code == 307 || code == 308;
    if (keep_body && req.body_source) break;  // a stream cannot be sent twice
    // With a limit of 10, hops runs from 0 to 9 for the ten that are followed, and the eleventh
    // fails.
    if (hops + 1 > max_redirects_) {
      if (cancel) cancel();
      return fail(prev.url, errors::Error::New(Sprintf("stopped after %d redirects", max_redirects_)));
    }
    // A relative Location is resolved against the hop that sent it, not against the first URL.
    auto target = prev.url.Resolve(loc);
    if (!target) {
      if (cancel) cancel();
      return fail(prev.url, errors::Error::New("failed to parse Location header " + format::Quote(loc) + ": " +
                                               target.error().What()));
    }
    Request r;
    r.method = prev.method;
    // 301 and 302 turn only POST into GET, 303 turns all but GET and HEAD, and 307 and 308 keep
    // the method along with the body.
    if ((code == 301 || code == 302) && prev.method == "POST") r.method = "GET";
    if (code == 303 && prev.method != "GET" && prev.method != "HEAD") r.method = "GET";
    r.url = *target;
    r.header = req.header;
    // Compares with the first request's host, not the last hop's. Headers are copied from req each
    // time, so a chain that comes back to the first host carries the credentials again.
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
    r.on_header = req.on_header;
    r.max_body_bytes = req.max_body_bytes;
    r.ctx = ctx;
    // prev may refer to the request held in next, so it must not be used after this assignment.
    next = std::move(r);
    res = transport_->RoundTrip(*next);
    if (!res) {
      if (cancel) cancel();
      return fail(next->url, res.error());
    }
  }
  // By now the body is in memory or has gone to the sink, so nothing still depends on the context.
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
  // Measured on req.body, because the body parameter has been moved from.
  req.content_length = static_cast<int64_t>(req.body.size());
  req.ctx = ctx;
  return req;
}

}  // namespace vexo::http
