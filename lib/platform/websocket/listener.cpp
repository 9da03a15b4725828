// The accepting side of a connection (loopback test endpoints). Only what
// accepts connections links this unit.
#include <boost/beast/http.hpp>

#include "lib/platform/websocket/stream_impl.h"

namespace vexo::websocket {

namespace {

// Accepting side: TLS, read the upgrade request, decide, accept or refuse.
struct AcceptState {
  // Holds nothing beyond the request's header: during the upgrade the gathering layer hands out
  // bytes only up to the closing blank line, so a first frame sent early stays in the read-ahead
  // buffer and is not lost here.
  beast::flat_buffer buf;
  bhttp::request<bhttp::string_body> req;
  bhttp::response<bhttp::empty_body> refusal;
  Listener::Decide decide;
  // Borrowed from Accept's caller; the header is copied only when the response decorator is set.
  const http::Header* answer = nullptr;  // read after decide ran
  HandshakeRequest hreq;
  bool refused = false;
  std::function<void(error_code)> done;
};

// Every handler holds st, which keeps the request, the buffer and the refusal alive while an
// operation uses them. The stream is held by reference only, so the caller must keep it alive
// until done has run.
template <class Next>
void ReadUpgrade(StreamImpl<Next>& s, std::shared_ptr<AcceptState> st) {
  bhttp::async_read(s.ws_.next_layer(), st->buf, st->req, [&s, st](error_code ec, size_t) {
    if (ec) return st->done(ec);
    st->hreq.target = std::string(st->req.target());
    CopyHeaders(st->req.base(), st->hreq.header);
    st->hreq.remote_addr = s.remote_addr_;
    // 0 and 101 both accept, and no decide counts as 0. So 403 is answered with 403 whatever the
    // request was, while 0 on a plain GET goes on to the 400 below.
    int status = st->decide ? st->decide(st->hreq) : 0;
    const bool declined = status != 0 && status != 101;
    if (declined || !bws::is_upgrade(st->req)) {
      // One write for both refusals: each write is a large instantiation.
      st->refused = true;
      st->refusal.result(declined ? static_cast<unsigned>(status) : 400u);
      st->refusal.version(11);
      if (declined) st->refusal.set(bhttp::field::connection, "close");
      st->refusal.content_length(0);
      // A refusal that was written well ends with no error, so the refused flag is all that tells
      // it from an accepted connection.
      bhttp::async_write(s.ws_.next_layer(), st->refusal, [st](error_code ec, size_t) { st->done(ec); });
      return;
    }
    if (st->answer && !st->answer->Empty()) {
      // Must be set before async_accept, which builds the response. The decorator stays in the
      // stream, hence its own copy of the header; insert adds fields without replacing, so
      // repeated keys all go out.
      s.ws_.set_option(bws::stream_base::decorator([extra = *st->answer](bws::response_type& res) {
        for (const auto& [k, v] : extra.Entries()) res.insert(k, v);
      }));
    }
    s.ws_.async_accept(st->req, [st](error_code ec) { st->done(ec); });
  });
}

// Over TLS the upgrade request is readable only after the handshake, so ReadUpgrade starts from
// its completion; a failed handshake goes straight to done.
template <class Next>
void StartAccept(StreamImpl<Next>& s, std::shared_ptr<AcceptState> st) {
  if constexpr (StreamImpl<Next>::kTLS) {
    s.Handshake(true, [&s, st](error_code ec) {
      if (ec) return st->done(ec);
      ReadUpgrade(s, st);
    });
  } else {
    ReadUpgrade(s, st);
  }
}

}  // namespace

// Accepting, cancelling and closing run on the strand, while closed can be read from any thread.
// The order of the members matters: the strand is made from the runtime and the acceptor from the
// strand, and they are destroyed in reverse.
class Listener::Impl {
 public:
  explicit Impl(std::shared_ptr<runtime::Runtime> r)
      : rt(runtime::OrDefault(std::move(r))), strand(asio::make_strand(runtime::IoContext(*rt))), acceptor(strand) {}
  std::shared_ptr<runtime::Runtime> rt;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  std::shared_ptr<ssl::context> sslctx;
  std::mutex accept_mu;
  std::atomic<bool> closed{false};

  // A strand runs its work in order, so the empty operation awaited here completes only after the
  // close posted before it.
  ~Impl() {
    Close();
    // The acceptor goes with this object: wait until the strand has closed it.
    if (!runtime::OnRuntimeThread()) {
      (void)runtime::Await(strand, Context::Background(), [](auto done) { done(error_code{}); }, [] {});
    }
  }
  // Only the first call posts the close; the destructor's call after an explicit Close does
  // nothing more.
  void Close() {
    if (closed.exchange(true)) return;
    asio::post(strand, [this] {
      error_code ec;
      acceptor.close(ec);
    });
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& host, uint16_t port,
                                                   std::optional<ServerTLS> tls) {
  auto impl = std::make_unique<Impl>(nullptr);
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return errors::Fail(Error::New("listen: bad address " + host));
  tcp::endpoint ep(addr, port);
  impl->acceptor.open(ep.protocol(), ec);
  // Each step runs only if those before it succeeded, so ec keeps the first error for the message.
  // The address reuse option has to come before bind to have an effect.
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
  return std::make_unique<Listener>(std::move(impl));
}

// After listening on port 0 this is the port the system picked; it is 0 when the endpoint can't be
// read, as after Close.
uint16_t Listener::Port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void Listener::Close() { impl_->Close(); }

Result<std::unique_ptr<Conn>> Listener::Accept(const Context& ctx, const Decide& decide, HandshakeRequest* req,
                                               const http::Header* answer) {
  // Held through the handshake and upgrade too, so accepts run one at a time. Close does not take
  // this lock and can therefore end an accept that is waiting.
  std::lock_guard al(impl_->accept_mu);
  if (impl_->closed) return errors::Fail(ClosedErr());
  std::shared_ptr<Conn::Impl> cimpl;
  if (impl_->sslctx) {
    cimpl = NewTLSConn(impl_->rt, impl_->sslctx);
  } else {
    cimpl = NewPlainConn(impl_->rt);
  }
  auto conn = std::make_unique<Conn>(cimpl);

  // The TCP connection is accepted on the listener's strand, onto the connection's socket.
  auto* l = impl_.get();
  auto out = runtime::Await(
      l->strand, ctx, [&](auto done) { l->acceptor.async_accept(cimpl->Socket(), done); },
      [l] {
        error_code ec;
        l->acceptor.cancel(ec);
      });
  // An ended context is reported ahead of a closed listener, and a closed listener ahead of the
  // socket's own error, which would only say that the accept was aborted.
  if (out.ec || out.ctx_ended) {
    if (ctx.Done()) return errors::Fail(ctx.Err());
    return errors::Fail(impl_->closed ? ClosedErr() : Error::New("accept: " + out.ec.message()));
  }
  error_code e2;
  auto& s = cimpl->Socket();
  s.set_option(tcp::no_delay(true), e2);
  auto re = s.remote_endpoint(e2);
  // Has to be set before the upgrade runs, since ReadUpgrade copies it into the request that
  // decide sees.
  if (!e2) cimpl->remote_addr_ = EndpointText(re);

  bool refused = false;
  HandshakeRequest seen;
  auto run = [&](auto* typed) {
    auto st = std::make_shared<AcceptState>();
    st->decide = decide;
    st->answer = answer;
    return runtime::Await(
        cimpl->strand_, ctx,
        [&](auto done) {
          // Captures a raw pointer because this function is stored in the state itself: a shared
          // one would form a cycle and never be freed. The results are copied out before done,
          // which lets the waiting Accept go on to read them.
          st->done = [raw = st.get(), &refused, &seen, done](error_code ec) mutable {
            refused = raw->refused;
            seen = raw->hreq;
            done(ec);
          };
          StartAccept(*typed, st);
        },
        [typed] { typed->AbortByContext(); });
  };
  // The casts rest on the same sslctx test that chose the connection's type above.
  out = impl_->sslctx ? run(static_cast<TLSImpl*>(cimpl.get())) : run(static_cast<PlainImpl*>(cimpl.get()));
  if (out.ctx_ended) return errors::Fail(ctx.Err());
  auto ec = out.ec;
  // Filled in for refused and failed upgrades as well, but not when the context ended.
  if (req) *req = seen;
  if (ec) return errors::Fail(Error::New("websocket accept: " + ec.message()));
  if (refused) return errors::Fail(Error::New("refused"));
  return conn;
}
}  // namespace vexo::websocket
