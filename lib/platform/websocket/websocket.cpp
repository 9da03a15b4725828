// The client side of a connection and the calls every connection shares. The
// stream operations live in stream_plain.cpp and stream_tls.cpp, the accepting
// side in listener.cpp.
#include "lib/platform/websocket/websocket.h"

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>

#include "lib/platform/context/context.h"
#include "lib/platform/format/format.h"
#include "lib/platform/lookup/lookup.h"
#include "lib/platform/websocket/conn_impl.h"

namespace vexo::websocket {

namespace detail {
namespace {
// Turns a URL into an open connection and passes the calls made on that connection to its Impl.
// Dial parses the URL, picks a plain or TLS Impl, may look the name up first, then runs the
// remaining steps on the Impl's strand while the calling thread waits. Each dial ends with the
// name of the step it reached, and that name selects the error text. Blocking writes go through
// DoWrite, asynchronous ones straight to the Impl's queue. The handlers are shared with the strand
// and are replaced under cb_mu_.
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

}  // namespace

// The text is copied into the message before it is moved into the payload, so both carry it. Code
// 1001 with "bye" gives "websocket: close 1001 (going away): bye"; a code without a name and an
// empty text, such as 4000, gives just "websocket: close 4000".
Error MakeCloseError(int code, std::string text) {
  std::string msg = "websocket: close " + std::to_string(code);
  std::string name = CloseCodeName(code);
  if (!name.empty()) msg += " (" + name + ")";
  if (!text.empty()) msg += ": " + text;
  return Error::WithPayload(msg, CloseError{code, std::move(text)});
}

// The TimeoutError payload is what lets callers recognise a time-out with As<>, whatever the text
// says. op is copied at once, so a pointer into a temporary string will do, as DialTimeout passes.
Error TimeoutErr(const char* op) {
  return Error::WithPayload(std::string(op) + ": i/o timeout", TimeoutError{});
}

Error ClosedErr() { return Error::New("use of closed network connection"); }

// The forms in which a vanished peer shows up, depending on the layer that notices: the socket,
// TLS cut off without its closing alert (stream_truncated), or Beast's HTTP reader.
bool IsPeerGone(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == ssl::error::stream_truncated || ec == beast::http::error::end_of_stream;
}

// The brackets keep the colons of an IPv6 address apart from the port's: "[::1]:80".
std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

void CopyHeaders(const bhttp::fields& from, http::Header& to) {
  for (const auto& f : from) to.Add(std::string(f.name_string()), std::string(f.value()));
}

}  // namespace detail

namespace {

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
  // host_name() is empty for IP literals, hence the fallback to host(). For IPv6 that form has
  // brackets, which the next line drops because they are not part of the address.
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

// Words a failure by its step. A lookup error text, when there is one, replaces the error code's
// message. Steps are compared as string_view because comparing the char pointers would compare
// addresses.
Error DialError(const error_code& ec, const char* stage, const DialState& st, const ParsedURL& u) {
  std::string what = ec.message();
  if (std::string_view(stage) == "resolve" && !st.lookup_error.empty()) return Error::New("dial tcp: " + st.lookup_error);
  if (std::string_view(stage) == "connect" || std::string_view(stage) == "resolve") {
    return Error::New("dial tcp " + u.host + ":" + u.port + ": " + what);
  }
  if (std::string_view(stage) == "tls") return Error::New("tls: " + what);
  if (ec == bws::error::upgrade_declined) return Error::New("websocket: bad handshake");
  return Error::New("websocket: " + what);
}

// The dial's time-out, named by the step it cut short.
Error DialTimeout(const char* stage, const ParsedURL& u) {
  const std::string_view at(stage);
  if (at == "resolve") return TimeoutErr(("dial tcp: lookup " + u.host).c_str());
  if (at == "connect") return TimeoutErr(("dial tcp " + u.host + ":" + u.port).c_str());
  if (at == "tls") return TimeoutErr("tls: handshake");
  return TimeoutErr("websocket: upgrade");
}

}  // namespace

Conn::Conn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The Impl is shared and may outlive this object, so it is stopped here rather than left to its
// own destructor.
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
    impl = NewTLSConn(opt.runtime, *c, opt.strand.get());
  } else {
    impl = NewPlainConn(opt.runtime, opt.strand.get());
  }
  // From here on each failing return destroys conn, and with it stops the Impl.
  auto conn = std::make_unique<Conn>(impl);

  // st->done writes to this local by reference, so it must not run once Dial has returned.
  const char* stage = "";
  auto st = std::make_shared<DialState>();
  st->host = u->host;
  st->port = u->port;
  st->host_header = u->host_header;
  st->target = u->target;
  st->headers = opt.headers;
  st->resolve = opt.resolve;
  // An IP literal needs no lookup. The handshake limit is computed only at the Await below, so a
  // 600 ms lookup still leaves a 200 ms handshake_timeout whole.
  if (opt.lookup_timeout > Clock::duration::zero() && !lookup::FromText(u->host)) {
    auto [lookupCtx, cancelLookup] = context::WithTimeout(ctx, opt.lookup_timeout);
    auto found = lookup::Resolve(lookupCtx, u->host, u->port, opt.resolve);
    cancelLookup();
    if (!found) {
      // The caller's context comes first: lookupCtx derives from it, so its end can also surface
      // as a deadline error. Only after this check does DeadlineExceeded mean that lookup_timeout
      // ran out.
      if (ctx.Done()) return errors::Fail(ctx.Err());
      if (found.error().Is(context::DeadlineExceeded())) return errors::Fail(DialTimeout("resolve", *u));
      return errors::Fail(Error::New("dial tcp: " + found.error().What()));
    }
    st->addresses = std::move(*found);
  }
  Impl* raw = impl.get();
  auto out = runtime::Await(
      impl->strand_, ctx,
      [&](auto done) {
        st->done = [raw, done, &stage](error_code ec, const char* at) mutable {
          // Set before done, which may wake the waiting thread that reads it.
          stage = at;
          done(ec);
        };
        // Sizes from 0 to 7 are raised to 8, the smallest Beast accepts.
        raw->SetWriteBufferBytes(std::max<size_t>(opt.write_buffer_size, 8));
        raw->read_buffer_size_ = opt.read_buffer_size;
        raw->rbuf_.reserve(opt.read_buffer_size);
        // ReadBufferCapacity returns this copy, so it need not touch rbuf_ while a read is using
        // it.
        raw->rbuf_capacity_ = raw->rbuf_.capacity();
        raw->StartDial(st);
      },
      [raw] { raw->CloseSocket(); }, Clock::now() + opt.handshake_timeout);
  // An answer was read when the upgrade got as far as judging it. A dial cut
  // short by its limit or its context reports no answer: the connection was
  // closed under it, whatever came back.
  const bool cut = out.timed_out || out.ctx_ended;
  // Any error of Beast's WebSocket category means that a response was there to judge: a 401 ends
  // in upgrade_declined and is reported. A network error in the same step, such as eof, has
  // another category and leaves status_code at 0.
  bool answered = std::string_view(stage) == "upgrade" && !cut &&
                  (!out.ec || out.ec.category() == make_error_code(bws::error::upgrade_declined).category());
  if (resp && answered) {
    resp->status_code = static_cast<int>(st->res.result_int());
    resp->status = std::to_string(resp->status_code) + " " + std::string(st->res.reason());
    CopyHeaders(st->res.base(), resp->header);
    resp->body = st->res.body();
  }
  if (out.ec || cut) {
    // A context that has ended wins over the time limit and over the error that closing the socket
    // caused.
    if (ctx.Done()) return errors::Fail(ctx.Err());
    if (out.timed_out) return errors::Fail(DialTimeout(stage, *u));
    if (out.ec == asio::error::operation_not_supported) {
      return errors::Fail(Error::New("websocket: blocking call on an I/O runtime thread"));
    }
    return errors::Fail(DialError(out.ec, stage, *st, *u));
  }
  return conn;
}

Result<Message> Conn::ReadMessage(const Context& ctx) { return impl_->Read(ctx); }

void Conn::ReadMessageAsync(std::function<void(Result<Message>)> cb) { impl_->ReadAsync(std::move(cb)); }

void Conn::WriteMessageAsync(MessageType type, std::string data, std::function<void(Result<void>)> cb) {
  impl_->WriteAsync(type == MessageType::Text, std::move(data), std::move(cb));
}

void Conn::WriteMessagesAsync(MessageType type, std::vector<std::string> data, std::function<void(Result<void>)> cb) {
  impl_->WriteAllAsync(type == MessageType::Text, std::move(data), std::move(cb));
}

void Conn::WritePingAsync(std::string data, std::function<void(Result<void>)> cb) {
  if (data.size() > 125) {
    if (cb) cb(errors::Fail(Error::New("websocket: invalid control frame")));
    return;
  }
  impl_->WriteAsync(false, std::move(data), std::move(cb), true);
}

// 2500 bytes with a chunk of 1024 leave as three messages holding 1024, 1024 and 452 of them, each
// after its own copy of lead.
void Conn::WriteChunksAsync(MessageType type, std::string lead, std::string_view data, size_t chunk,
                            std::function<void(Result<void>)> cb) {
  impl_->WriteChunksAsync(type == MessageType::Text, std::move(lead), data, chunk, std::move(cb));
}

namespace {
// One message framed on the strand by a blocking call (which keeps data alive).
Result<void> WriteFramed(Conn::Impl* impl, uint8_t op, std::string_view data, const Context& ctx) {
  return impl->DoWrite(ctx, "write", [impl, op, data](std::function<void(error_code)> done) {
    // The frame builder captures by reference, so QueueFrames has to run it before returning. The
    // completion runs later and therefore owns done.
    impl->QueueFrames([&] { impl->FrameMessage(op, {}, data); },
                      [done = std::move(done)](const error_code& ec, bool) { done(ec); });
  });
}
}  // namespace

Result<void> Conn::WriteMessage(MessageType type, std::string_view data, const Context& ctx) {
  return WriteFramed(impl_.get(), type == MessageType::Text ? frame::kText : frame::kBinary, data, ctx);
}

Result<void> Conn::WritePing(std::string_view data) {
  // RFC 6455 caps a control frame's payload at 125 bytes. The check comes before anything is
  // queued, so an oversized ping leaves the connection as it was.
  if (data.size() > 125) return errors::Fail(Error::New("websocket: invalid control frame"));
  return WriteFramed(impl_.get(), frame::kPing, data, Context::Background());
}

Result<void> Conn::WriteClose(int code, std::string_view reason) {
  // Left as it is for code 0, this makes a close frame without a status, and the reason is then
  // ignored.
  bws::close_reason r;
  if (code != 0) {
    // The two-byte status code shares the 125 bytes of a control frame, which leaves 123 for the
    // reason: of 200 bytes the first 123 are sent.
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
// Under the handlers' own lock: a control frame may be arriving on the runtime.
void Conn::SetPingHandler(std::function<void(std::string_view)> fn) {
  std::lock_guard l(impl_->cb_mu_);
  impl_->ping_handler_ = std::move(fn);
}
void Conn::SetPongHandler(std::function<void(std::string_view)> fn) {
  std::lock_guard l(impl_->cb_mu_);
  impl_->pong_handler_ = std::move(fn);
}
// An empty fn removes the handler.
void Conn::SetReadWaitHandler(std::function<void()> fn) {
  std::lock_guard l(impl_->cb_mu_);
  impl_->read_wait_handler_ = std::move(fn);
}
size_t Conn::ReadBufferCapacity() const { return impl_->rbuf_capacity_; }
void Conn::Close() { impl_->Close(); }

}  // namespace vexo::websocket
