#include "lib/platform/websocket/websocket.h"

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <cerrno>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "lib/platform/format/format.h"
#include "lib/platform/http/trust_store.h"
#include "lib/platform/runtime/asio_runtime.h"
#include "lib/platform/runtime/await.h"

namespace vexo::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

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

// The TCP socket under the WebSocket (or TLS) stream. A read first takes what
// the socket holds without waiting; only when it holds nothing does it tell the
// connection (SetReadWaitHandler) and wait for the network.
class WaitingSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  template <class Executor>
  explicit WaitingSocket(Executor ex) : sock_(ex) {}

  executor_type get_executor() noexcept { return sock_.get_executor(); }
  tcp::socket& next_layer() noexcept { return sock_; }
  const tcp::socket& next_layer() const noexcept { return sock_; }
  lowest_layer_type& lowest_layer() noexcept { return sock_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const noexcept { return sock_.lowest_layer(); }

  void OnReadWait(std::function<void()> fn) { read_wait_ = std::move(fn); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          auto it = asio::buffer_sequence_begin(b);
          const asio::mutable_buffer first = it != asio::buffer_sequence_end(b) ? *it : asio::mutable_buffer();
          if (first.size() > 0 && sock_.is_open()) {
            const ssize_t n = ::recv(sock_.native_handle(), first.data(), first.size(), MSG_DONTWAIT);
            if (n > 0) {
              return asio::post(get_executor(),
                                beast::bind_front_handler(std::move(handler), error_code{}, static_cast<size_t>(n)));
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && read_wait_) read_wait_();
          }
          // Waits, or reports the end or the error the socket has.
          sock_.async_read_some(b, std::move(handler));
        },
        token, b);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return sock_.async_write_some(b, std::forward<Token>(token));
  }

 private:
  tcp::socket sock_;
  std::function<void()> read_wait_;
};

template <class Handler>
void async_teardown(beast::role_type role, WaitingSocket& s, Handler&& h) {
  bws::async_teardown(role, s.next_layer(), std::forward<Handler>(h));
}
inline void teardown(beast::role_type role, WaitingSocket& s, error_code& ec) { bws::teardown(role, s.next_layer(), ec); }

// Sits between the WebSocket stream and the socket (or TLS stream) below.
//
// Reads: the WebSocket stream asks for a few hundred bytes at a time; this layer
// reads what the stream below has ready in one go (up to kReadAhead) and hands it
// out from there.
//
// Writes: small writes are gathered. A write marked by Cork (the connection's
// writer has another message queued behind it) is copied aside and completes at once; the
// next unmarked write sends what was put aside and its own bytes in one write of
// the stream below. Over TLS that is one SSL write instead of one TLS record and
// one send for every frame header and every payload (the TLS stream writes only
// the first buffer of a sequence). A lone message still leaves at once, as it
// comes; only messages that are already waiting behind it are gathered, up to
// kGatherBytes, so nothing waits on a timer.
template <class Next>
class GatherStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;
  static constexpr size_t kGatherBytes = 32u << 10;
  static constexpr size_t kReadAhead = 16u << 10;

  template <class... Args>
  explicit GatherStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // The next write may be held back; a one-shot, so that a control frame the
  // WebSocket stream writes on its own later goes out at once.
  void Cork(bool on) { cork_ = on; }

  // The operations below take their handlers type-erased: the WebSocket and HTTP
  // layers above call them with many handler and buffer types, and instantiating
  // the TLS stream's operations once for each would multiply this unit's size.
  using ReadHandler = asio::any_completion_handler<void(error_code, size_t)>;
  using DoneHandler = asio::any_completion_handler<void(error_code)>;

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& b) { ReadSome(FirstBuffer<asio::mutable_buffer>(b), std::move(handler)); },
        token, b);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          const size_t n = asio::buffer_size(b);
          if (n > kGatherBytes) {
            // Large: the bytes go from the caller's buffers; a write may take part of
            // them (the layer above writes until all are taken).
            WriteLarge(FirstBuffer<asio::const_buffer>(b), std::move(handler));
            return;
          }
          const size_t at = held_.size();
          held_.resize(at + n);
          asio::buffer_copy(asio::buffer(held_.data() + at, n), b);
          WriteHeld(n, std::move(handler));
        },
        token, b);
  }

  // Held bytes leave before the connection is torn down (a close frame may be among them).
  template <class Handler>
  void AsyncTeardown(beast::role_type role, Handler&& h) {
    auto down = [this, role, h = std::forward<Handler>(h)](error_code) mutable {
      if (rpos_ < rend_) {
        // The peer sent more than was read, and it sits here rather than in the
        // socket, where the teardown below would find it; that teardown would wait
        // for the peer to send more or to close. Close now, as it would have.
        rpos_ = rend_ = 0;
        error_code ignore;
        auto& s = beast::get_lowest_layer(next_);
        s.shutdown(tcp::socket::shutdown_both, ignore);
        s.close(ignore);
        return asio::post(get_executor(), beast::bind_front_handler(std::move(h), error_code{}));
      }
      using beast::async_teardown;
      using bws::async_teardown;
      async_teardown(role, next_, std::move(h));
    };
    if (held_.empty()) return down(error_code{});
    Flush(std::move(down));
  }
  void Teardown(beast::role_type role, error_code& ec) {
    using beast::teardown;
    using bws::teardown;
    held_.clear();
    teardown(role, next_, ec);
  }

 private:
  // The first buffer of a sequence that holds any bytes (an empty one when none does).
  template <class Buffer, class Buffers>
  static Buffer FirstBuffer(const Buffers& b) {
    for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
      Buffer one(*it);
      if (one.size() > 0) return one;
    }
    return Buffer();
  }

  void ReadSome(asio::mutable_buffer b, ReadHandler handler) {
    if (b.size() == 0) {
      return asio::post(get_executor(), beast::bind_front_handler(std::move(handler), error_code{}, size_t{0}));
    }
    if (rpos_ < rend_) {
      const size_t n = asio::buffer_copy(b, asio::buffer(rbuf_.data() + rpos_, rend_ - rpos_));
      rpos_ += n;
      return asio::post(get_executor(), beast::bind_front_handler(std::move(handler), error_code{}, n));
    }
    // A large read goes straight into the caller's buffer.
    if (b.size() >= kReadAhead) return next_.async_read_some(b, std::move(handler));
    if (rbuf_.empty()) rbuf_.resize(kReadAhead);
    rpos_ = rend_ = 0;
    next_.async_read_some(asio::buffer(rbuf_), [this, handler = std::move(handler), b](error_code ec,
                                                                                    size_t got) mutable {
      rend_ = got;
      rpos_ = asio::buffer_copy(b, asio::buffer(rbuf_.data(), got));
      std::move(handler)(ec, rpos_);
    });
  }

  void WriteLarge(asio::const_buffer b, ReadHandler handler) {
    cork_ = false;
    // What is held goes first.
    if (held_.empty()) return next_.async_write_some(b, std::move(handler));
    Flush([this, handler = std::move(handler), b](error_code ec) mutable {
      if (ec) return std::move(handler)(ec, size_t{0});
      next_.async_write_some(b, std::move(handler));
    });
  }

  // n bytes of the caller's are now at the end of held_.
  void WriteHeld(size_t n, ReadHandler handler) {
    const bool cork = std::exchange(cork_, false);
    if (cork && held_.size() < kGatherBytes) {
      return asio::post(get_executor(), beast::bind_front_handler(std::move(handler), error_code{}, n));
    }
    Flush([handler = std::move(handler), n](error_code ec) mutable { std::move(handler)(ec, ec ? size_t{0} : n); });
  }

  void Flush(DoneHandler then) {
    sending_.swap(held_);
    asio::async_write(next_, asio::buffer(sending_), [this, then = std::move(then)](error_code ec, size_t) mutable {
      sending_.clear();
      if (sending_.capacity() > 2 * kGatherBytes) std::string().swap(sending_);
      std::move(then)(ec);
    });
  }

  Next next_;
  std::string rbuf_;  // read ahead; [rpos_, rend_) not yet handed out
  size_t rpos_ = 0, rend_ = 0;
  bool cork_ = false;
  std::string held_;     // copied aside, not yet written
  std::string sending_;  // on its way below
};

template <class Next, class Handler>
void async_teardown(beast::role_type role, GatherStream<Next>& s, Handler&& h) {
  s.AsyncTeardown(role, std::forward<Handler>(h));
}
template <class Next>
void teardown(beast::role_type role, GatherStream<Next>& s, error_code& ec) {
  s.Teardown(role, ec);
}

}  // namespace

// The connection's state shared by every blocking call and the I/O thread.
// Its I/O runs on a strand of the runtime; blocking calls wait through the
// runtime bridge. Fields marked "strand" are touched only there.
class Conn::Impl : public std::enable_shared_from_this<Conn::Impl> {
 public:
  explicit Impl(std::shared_ptr<runtime::Runtime> rt)
      : rt_(runtime::OrDefault(std::move(rt))),
        strand_(asio::make_strand(runtime::IoContext(*rt_))),
        rd_timer_(strand_),
        wr_timer_(strand_) {}
  virtual ~Impl() = default;

  // The owner lets go: closes the connection and drops the callbacks, waiting for
  // one that is running (unless it is this thread's own).
  void Stop() {
    Close();
    {
      std::lock_guard l(cb_mu_);
      ping_handler_ = nullptr;
      pong_handler_ = nullptr;
      read_wait_handler_ = nullptr;
    }
    auto self = shared_from_this();
    asio::post(strand_, [self] {
      self->rd_timer_.cancel();
      self->wr_timer_.cancel();
    });
  }

  // Stream operations, run on the strand.
  virtual void StartRead(beast::flat_buffer& buf, std::function<void(error_code, bool text)> done) = 0;
  virtual void StartWrite(bool text, asio::const_buffer data, std::function<void(error_code)> done) = 0;
  // The next frame may be held back and sent with the one after it (which is sure to come).
  virtual void Cork() = 0;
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

  void OnReadWait() {
    std::lock_guard l(cb_mu_);
    if (read_wait_handler_) read_wait_handler_();
  }

  void OnControl(bws::frame_type kind, beast::string_view payload) {
    std::lock_guard l(cb_mu_);
    auto& fn = kind == bws::frame_type::ping ? ping_handler_ : pong_handler_;
    if (kind != bws::frame_type::close && fn) fn(std::string_view(payload.data(), payload.size()));
  }

  void Close() {
    if (closed_.exchange(true)) return;
    auto self = shared_from_this();
    asio::post(strand_, [self] { self->CloseSocket(); });
  }

  // On the strand: the end of a blocking call's context.
  void AbortByContext() {
    closed_ = true;
    CloseSocket();
  }

  // Starts reading one message; cb runs on the strand with the message or the
  // error that ended the connection.
  void ReadAsync(std::function<void(Result<Message>)> cb) {
    auto self = shared_from_this();
    asio::post(strand_, [self, cb = std::move(cb)]() mutable {
      if (self->closed_) return cb(errors::Fail(ClosedErr()));
      if (self->broken_read_) return cb(errors::Fail(self->broken_read_));
      self->read_in_flight_ = true;
      self->rd_timed_out_ = false;
      self->ArmReadTimer();
      self->StartRead(self->rbuf_, [self, cb = std::move(cb)](error_code ec, bool text) {
        self->read_in_flight_ = false;
        self->rd_timer_.cancel();
        cb(self->TakeRead(ec, text, Context::Background()));
      });
    });
  }

  // On the strand: the message in the read buffer, or the read's error.
  Result<Message> TakeRead(const error_code& ec, bool text, const Context& ctx) {
    if (!ec) {
      Message m;
      m.type = text ? MessageType::Text : MessageType::Binary;
      m.data = beast::buffers_to_string(rbuf_.data());
      rbuf_.consume(rbuf_.size());
      // A message larger than usual leaves the buffer at its size; let it go
      // rather than keep it for the connection's life.
      if (rbuf_.capacity() > KeptReadBuffer()) {
        rbuf_ = beast::flat_buffer();
        rbuf_.reserve(read_buffer_size_);
      }
      rbuf_capacity_ = rbuf_.capacity();
      return m;
    }
    Error err = MapReadError(ec, ctx);
    broken_read_ = err;
    return errors::Fail(err);
  }

  size_t KeptReadBuffer() const { return std::max<size_t>(read_buffer_size_, 64u << 10); }

  // Writes queued by WriteAsync, in order; the front one is on the wire.
  struct Outgoing {
    bool text;
    std::string data;
    std::function<void(Result<void>)> cb;
    bool ping = false;
  };

  void WriteAsync(bool text, std::string data, std::function<void(Result<void>)> cb, bool ping = false) {
    auto self = shared_from_this();
    asio::post(strand_, [self, o = Outgoing{text, std::move(data), std::move(cb), ping}]() mutable {
      self->outq_.push_back(std::move(o));
      if (self->outq_.size() == 1) self->WriteNext();
    });
  }

  // On the strand.
  void WriteNext() {
    if (outq_.empty()) return;
    if (closed_) {
      auto q = std::move(outq_);
      outq_.clear();
      for (auto& o : q) {
        if (o.cb) o.cb(errors::Fail(ClosedErr()));
      }
      return;
    }
    Clock::time_point dl;
    {
      std::lock_guard l(mu_);
      dl = wr_deadline_;
    }
    auto self = shared_from_this();
    auto timed_out = std::make_shared<bool>(false);
    if (dl != Clock::time_point{}) {
      wr_timer_.expires_at(dl);
      wr_timer_.async_wait([self, timed_out](error_code ec) {
        if (ec) return;
        *timed_out = true;
        self->closed_ = true;
        self->CloseSocket();
      });
    }
    auto& o = outq_.front();
    auto written = [self, timed_out, dl](error_code ec) {
      if (dl != Clock::time_point{}) self->wr_timer_.cancel();
      auto done = std::move(self->outq_.front());
      self->outq_.pop_front();
      Result<void> r = errors::Ok();
      if (ec) r = errors::Fail(self->MapWriteError(ec, "write", *timed_out, Context::Background()));
      if (done.cb) done.cb(std::move(r));
      self->WriteNext();
    };
    // Messages queued behind this one go out with it where they fit (see GatherStream).
    if (outq_.size() > 1) Cork();
    if (o.ping) {
      StartPing(bws::ping_data(o.data.data(), o.data.size()), std::move(written));
    } else {
      StartWrite(o.text, asio::buffer(o.data), std::move(written));
    }
  }

  Error MapWriteError(const error_code& ec, const char* what, bool timed_out, const Context& ctx) {
    if (timed_out) return TimeoutErr(what);
    if (ctx.Done()) return ctx.Err();
    if (ec == asio::error::operation_not_supported) return Error::New("websocket: blocking call on an I/O runtime thread");
    if (closed_ || ec == bws::error::closed) return ClosedErr();
    if (IsPeerGone(ec)) return Error::New(std::string(what) + ": " + ec.message());
    return Error::New(ec.message());
  }

  Result<Message> Read(const Context& ctx) {
    std::lock_guard rl(read_mu_);
    if (closed_) return errors::Fail(ClosedErr());
    if (ctx.Done()) return errors::Fail(ctx.Err());
    Clock::time_point dl;
    {
      std::lock_guard l(mu_);
      dl = rd_deadline_;
    }
    if (dl != Clock::time_point{} && Clock::now() >= dl) return errors::Fail(TimeoutErr("read"));
    auto self = shared_from_this();
    std::optional<Result<Message>> got;
    auto out = runtime::Await(
        strand_, ctx,
        [&](auto done) {
          if (broken_read_) {
            got = errors::Fail(broken_read_);
            return done(error_code{});
          }
          read_in_flight_ = true;
          rd_timed_out_ = false;
          ArmReadTimer();
          StartRead(rbuf_, [self, done, &got, &ctx](error_code ec, bool text) mutable {
            self->read_in_flight_ = false;
            self->rd_timer_.cancel();
            got = self->TakeRead(ec, text, ctx);
            done(error_code{});
          });
        },
        [self] { self->AbortByContext(); });
    if (out.ec == asio::error::operation_not_supported) {
      return errors::Fail(Error::New("websocket: blocking call on an I/O runtime thread"));
    }
    if (!got) return errors::Fail(ctx.Done() ? ctx.Err() : ClosedErr());
    return std::move(*got);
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
    auto self = shared_from_this();
    bool timed_out = false;
    auto out = runtime::Await(
        strand_, ctx, [&](auto done) { start([done](error_code ec) mutable { done(ec); }); },
        [self] { self->AbortByContext(); }, dl);
    if (out.timed_out) {
      timed_out = true;
      // A write cut short leaves the stream unusable.
      closed_ = true;
      auto s2 = self;
      asio::post(strand_, [s2] { s2->CloseSocket(); });
    }
    if (!out.ec && !out.timed_out && !out.ctx_ended) return errors::Ok();
    return errors::Fail(MapWriteError(out.ec, what, timed_out, ctx));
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
    asio::post(strand_, [self] {
      if (self->read_in_flight_) self->ArmReadTimer();
    });
  }
  void SetWriteDeadline(Clock::time_point t) {
    std::lock_guard l(mu_);
    wr_deadline_ = t;
  }

  std::shared_ptr<runtime::Runtime> rt_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer rd_timer_;
  asio::steady_timer wr_timer_;
  beast::flat_buffer rbuf_;
  size_t read_buffer_size_ = 8192;        // what the buffer goes back to
  std::atomic<size_t> rbuf_capacity_{0};  // rbuf_'s capacity between reads
  std::atomic<bool> closed_{false};
  std::atomic<bool> read_in_flight_{false};
  std::atomic<bool> rd_timed_out_{false};
  Error broken_read_;  // strand
  std::deque<Outgoing> outq_;  // strand
  std::mutex read_mu_;
  std::mutex write_mu_;
  std::mutex mu_;  // deadlines
  Clock::time_point rd_deadline_{};
  Clock::time_point wr_deadline_{};
  std::recursive_mutex cb_mu_;  // the handlers; held while one runs
  std::function<void(std::string_view)> ping_handler_;
  std::function<void(std::string_view)> pong_handler_;
  std::function<void()> read_wait_handler_;
  std::string local_addr_;
  std::string remote_addr_;
};

namespace {

template <class Next>
class StreamImpl final : public Conn::Impl {
 public:
  static constexpr bool kTLS = !std::is_same_v<Next, WaitingSocket>;

  // Plain client or accepted connection.
  explicit StreamImpl(std::shared_ptr<runtime::Runtime> rt) requires(!kTLS) : Impl(std::move(rt)), ws_(strand_) {
    Init();
  }
  // TLS client or accepted connection.
  StreamImpl(std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<ssl::context> sslctx) requires(kTLS)
      : Impl(std::move(rt)), sslctx_(std::move(sslctx)), ws_(strand_, *sslctx_) {
    Init();
  }

  void Init() {
    ws_.set_option(bws::stream_base::timeout{bws::stream_base::none(), bws::stream_base::none(), false});
    ws_.read_message_max(16u << 20);
    ws_.control_callback([this](bws::frame_type kind, beast::string_view payload) { OnControl(kind, payload); });
    if constexpr (kTLS) {
      ws_.next_layer().next_layer().next_layer().OnReadWait([this] { OnReadWait(); });
    } else {
      ws_.next_layer().next_layer().OnReadWait([this] { OnReadWait(); });
    }
    ws_.binary(true);
  }

  tcp::socket& Socket() override { return beast::get_lowest_layer(ws_); }

  void StartRead(beast::flat_buffer& buf, std::function<void(error_code, bool)> done) override {
    ws_.async_read(buf, [this, done](error_code ec, size_t) { done(ec, ws_.got_text()); });
  }
  void StartWrite(bool text, asio::const_buffer data, std::function<void(error_code)> done) override {
    ws_.text(text);
    ws_.async_write(data, [this, done](error_code ec, size_t) {
      ws_.next_layer().Cork(false);
      done(ec);
    });
  }
  void Cork() override { ws_.next_layer().Cork(true); }
  void StartPing(const bws::ping_data& d, std::function<void(error_code)> done) override {
    ws_.async_ping(d, [this, done](error_code ec) {
      ws_.next_layer().Cork(false);
      done(ec);
    });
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
    auto self = shared_from_this();
    asio::post(strand_, [self, this, n] { ws_.read_message_max(n); });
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
      if (ec && !SSL_set_tlsext_host_name(ws_.next_layer().next_layer().native_handle(), st->host.c_str())) {
        st->done(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()), "tls");
        return;
      }
      ws_.next_layer().next_layer().set_verify_mode(ssl::verify_peer);
      ws_.next_layer().next_layer().set_verify_callback(ssl::host_name_verification(st->host));
    }
    // A literal address needs no lookup (Asio's resolver runs a thread of its own).
    error_code bad;
    auto addr = asio::ip::make_address(st->host, bad);
    char* end = nullptr;
    unsigned long port = std::strtoul(st->port.c_str(), &end, 10);
    if (!bad && end && *end == '\0' && port > 0 && port <= 65535) {
      auto results = tcp::resolver::results_type::create(tcp::endpoint(addr, static_cast<uint16_t>(port)), st->host,
                                                         st->port);
      return Connect(st, results);
    }
    resolver_.async_resolve(st->host, st->port, [this, st](error_code ec, tcp::resolver::results_type results) {
      if (ec) return st->done(ec, "resolve");
      Connect(st, results);
    });
  }
  void Connect(std::shared_ptr<DialState> st, const tcp::resolver::results_type& results) {
    asio::async_connect(Socket(), results, [this, st](error_code ec, const tcp::endpoint&) {
      if (ec) return st->done(ec, "connect");
      error_code ignore;
      Socket().set_option(tcp::no_delay(true), ignore);
      if constexpr (kTLS) {
        ws_.next_layer().next_layer().async_handshake(ssl::stream_base::client, [this, st](error_code ec) {
          if (ec) return st->done(ec, "tls");
          Upgrade(st);
        });
      } else {
        Upgrade(st);
      }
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
    const http::Header* answer = nullptr;  // read after decide ran
    HandshakeRequest hreq;
    bool refused = false;
    std::function<void(error_code)> done;
  };
  void StartAccept(std::shared_ptr<AcceptState> st) {
    if constexpr (kTLS) {
      ws_.next_layer().next_layer().async_handshake(ssl::stream_base::server, [this, st](error_code ec) {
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
      if (st->answer && !st->answer->Empty()) {
        ws_.set_option(bws::stream_base::decorator([extra = *st->answer](bws::response_type& res) {
          for (const auto& [k, v] : extra.Entries()) res.insert(k, v);
        }));
      }
      ws_.async_accept(st->req, [st](error_code ec) { st->done(ec); });
    });
  }

  std::shared_ptr<ssl::context> sslctx_;
  bws::stream<GatherStream<Next>> ws_;
  tcp::resolver resolver_{strand_};
};

using PlainImpl = StreamImpl<WaitingSocket>;
using TLSImpl = StreamImpl<ssl::stream<WaitingSocket>>;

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
    // The process's one store, shared with every other TLS client context.
    if (auto r = http::UseSharedTrustStore(c->native_handle()); !r) return errors::Fail(r.error());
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
    impl = std::make_shared<TLSImpl>(opt.runtime, *c);
  } else {
    impl = std::make_shared<PlainImpl>(opt.runtime);
  }
  auto conn = std::make_unique<Conn>(impl);

  const char* stage = "";
  auto run = [&](auto* typed) {
    using T = std::remove_pointer_t<decltype(typed)>;
    auto st = std::make_shared<typename T::DialState>();
    st->host = u->host;
    st->port = u->port;
    st->host_header = u->host_header;
    st->target = u->target;
    st->headers = opt.headers;
    auto out = runtime::Await(
        impl->strand_, ctx,
        [&](auto done) {
          st->done = [typed, done, &stage](error_code ec, const char* at) mutable {
            if (!ec) typed->FillAddrs();  // on the strand, before anyone can close
            stage = at;
            done(ec);
          };
          typed->ws_.write_buffer_bytes(std::max<size_t>(opt.write_buffer_size, 8));
          typed->read_buffer_size_ = opt.read_buffer_size;
          typed->rbuf_.reserve(opt.read_buffer_size);
          typed->rbuf_capacity_ = typed->rbuf_.capacity();
          typed->StartDial(st);
        },
        [typed] { typed->CloseSocket(); }, Clock::now() + opt.handshake_timeout);
    // An answer was read when the upgrade got as far as judging it.
    bool answered = std::string_view(stage) == "upgrade" &&
                    (!out.ec || out.ec.category() == make_error_code(bws::error::upgrade_declined).category());
    if (resp && answered) {
      resp->status_code = static_cast<int>(st->res.result_int());
      resp->status = std::to_string(resp->status_code) + " " + std::string(st->res.reason());
      CopyHeaders(st->res.base(), resp->header);
      resp->body = st->res.body();
    }
    return out;
  };
  auto out = u->tls ? run(static_cast<TLSImpl*>(impl.get())) : run(static_cast<PlainImpl*>(impl.get()));
  if (out.ec || out.ctx_ended || out.timed_out) {
    if (ctx.Done()) return errors::Fail(ctx.Err());
    if (out.timed_out) return errors::Fail(TimeoutErr("dial"));
    if (out.ec == asio::error::operation_not_supported) {
      return errors::Fail(Error::New("websocket: blocking call on an I/O runtime thread"));
    }
    return errors::Fail(DialError(out.ec, stage, *u));
  }
  return conn;
}

Result<Message> Conn::ReadMessage(const Context& ctx) { return impl_->Read(ctx); }

void Conn::ReadMessageAsync(std::function<void(Result<Message>)> cb) { impl_->ReadAsync(std::move(cb)); }

void Conn::WriteMessageAsync(MessageType type, std::string data, std::function<void(Result<void>)> cb) {
  impl_->WriteAsync(type == MessageType::Text, std::move(data), std::move(cb));
}

void Conn::WritePingAsync(std::string data, std::function<void(Result<void>)> cb) {
  if (data.size() > 125) {
    if (cb) cb(errors::Fail(Error::New("websocket: invalid control frame")));
    return;
  }
  impl_->WriteAsync(false, std::move(data), std::move(cb), true);
}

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
// Under the handlers' own lock: a control frame may be arriving on the runtime.
void Conn::SetPingHandler(std::function<void(std::string_view)> fn) {
  std::lock_guard l(impl_->cb_mu_);
  impl_->ping_handler_ = std::move(fn);
}
void Conn::SetPongHandler(std::function<void(std::string_view)> fn) {
  std::lock_guard l(impl_->cb_mu_);
  impl_->pong_handler_ = std::move(fn);
}
void Conn::SetReadWaitHandler(std::function<void()> fn) {
  std::lock_guard l(impl_->cb_mu_);
  impl_->read_wait_handler_ = std::move(fn);
}
size_t Conn::ReadBufferCapacity() const { return impl_->rbuf_capacity_; }
void Conn::Close() { impl_->Close(); }
std::string Conn::LocalAddr() const { return impl_->local_addr_; }
std::string Conn::RemoteAddr() const { return impl_->remote_addr_; }

// ---- accepting side ----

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

  ~Impl() {
    Close();
    // The acceptor goes with this object: wait until the strand has closed it.
    if (!runtime::OnRuntimeThread()) {
      (void)runtime::Await(strand, Context::Background(), [](auto done) { done(error_code{}); }, [] {});
    }
  }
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

uint16_t Listener::Port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void Listener::Close() { impl_->Close(); }

Result<std::unique_ptr<Conn>> Listener::Accept(const Context& ctx, const Decide& decide, HandshakeRequest* req,
                                               const http::Header* answer) {
  std::lock_guard al(impl_->accept_mu);
  if (impl_->closed) return errors::Fail(ClosedErr());
  std::shared_ptr<Conn::Impl> cimpl;
  if (impl_->sslctx) {
    cimpl = std::make_shared<TLSImpl>(impl_->rt, impl_->sslctx);
  } else {
    cimpl = std::make_shared<PlainImpl>(impl_->rt);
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
  if (out.ec || out.ctx_ended) {
    if (ctx.Done()) return errors::Fail(ctx.Err());
    return errors::Fail(impl_->closed ? ClosedErr() : Error::New("accept: " + out.ec.message()));
  }
  error_code e2;
  auto& s = cimpl->Socket();
  s.set_option(tcp::no_delay(true), e2);
  auto le = s.local_endpoint(e2);
  if (!e2) cimpl->local_addr_ = EndpointText(le);
  auto re = s.remote_endpoint(e2);
  if (!e2) cimpl->remote_addr_ = EndpointText(re);

  bool refused = false;
  HandshakeRequest seen;
  auto run = [&](auto* typed) {
    using T = std::remove_pointer_t<decltype(typed)>;
    auto st = std::make_shared<typename T::AcceptState>();
    st->decide = decide;
    st->answer = answer;
    return runtime::Await(
        cimpl->strand_, ctx,
        [&](auto done) {
          st->done = [raw = st.get(), &refused, &seen, done](error_code ec) mutable {
            refused = raw->refused;
            seen = raw->hreq;
            done(ec);
          };
          typed->StartAccept(st);
        },
        [typed] { typed->AbortByContext(); });
  };
  out = impl_->sslctx ? run(static_cast<TLSImpl*>(cimpl.get())) : run(static_cast<PlainImpl*>(cimpl.get()));
  if (out.ctx_ended) return errors::Fail(ctx.Err());
  auto ec = out.ec;
  if (req) *req = seen;
  if (ec) return errors::Fail(Error::New("websocket accept: " + ec.message()));
  if (refused) return errors::Fail(Error::New("refused"));
  return conn;
}

}  // namespace vexo::websocket
