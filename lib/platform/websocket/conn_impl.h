// The connection's state, shared by the plain and TLS stream units and by the
// units of the client and the accepting side. Beast's WebSocket stream itself is
// not needed here: only the stream units instantiate its operations.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "lib/platform/runtime/asio_runtime.h"
#include "lib/platform/runtime/await.h"
#include "lib/platform/websocket/websocket.h"
#include "lib/platform/websocket/websocket_asio.h"

namespace boost::asio::ssl {
class context;
}

namespace vexo::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace detail {

Error MakeCloseError(int code, std::string text);
Error TimeoutErr(const char* op);
Error ClosedErr();
bool IsPeerGone(const error_code& ec);
std::string EndpointText(const tcp::endpoint& ep);
void CopyHeaders(const bhttp::fields& from, http::Header& to);

// What a client handshake needs and what it got back.
struct DialState {
  std::string host, port, host_header, target;
  http::Header headers;
  bhttp::response<bhttp::string_body> res;
  std::function<void(error_code, const char* stage)> done;
};

}  // namespace detail

using namespace detail;

// The connection's state shared by every blocking call and the I/O thread.
// Its I/O runs on a strand of the runtime; blocking calls wait through the
// runtime bridge. Fields marked "strand" are touched only there.
class Conn::Impl : public std::enable_shared_from_this<Conn::Impl> {
 public:
  // On the given strand (one of rt's), or on a strand of its own.
  Impl(std::shared_ptr<runtime::Runtime> rt, const Strand* strand)
      : rt_(runtime::OrDefault(std::move(rt))),
        strand_(strand ? strand->ex : asio::make_strand(runtime::IoContext(*rt_))),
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
  // Client handshake (resolve, connect, TLS, upgrade), started on the strand.
  virtual void StartDial(std::shared_ptr<DialState> st) = 0;
  virtual void SetWriteBufferBytes(size_t n) = 0;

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

  // A ping or pong arrived.
  void OnControl(bool ping, std::string_view payload) {
    std::lock_guard l(cb_mu_);
    auto& fn = ping ? ping_handler_ : pong_handler_;
    if (fn) fn(payload);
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
  // error that ended the connection, never before this call has returned. Called
  // on the strand, the read starts at once.
  void ReadAsync(std::function<void(Result<Message>)> cb) {
    auto self = shared_from_this();
    asio::dispatch(strand_, [self, cb = std::move(cb)]() mutable {
      if (self->closed_ || self->broken_read_) {
        Error err = self->closed_ ? ClosedErr() : self->broken_read_;
        return asio::post(self->strand_, [cb = std::move(cb), err] { cb(errors::Fail(err)); });
      }
      self->read_in_flight_ = true;
      self->rd_timed_out_ = false;
      self->ArmReadTimer();
      // A message already read ahead completes the read at once; cb still runs
      // after this call, as promised.
      const bool outer = std::exchange(self->starting_read_, true);
      self->StartRead(self->rbuf_, [self, cb = std::move(cb)](error_code ec, bool text) mutable {
        self->read_in_flight_ = false;
        self->CancelReadTimer();
        auto m = self->TakeRead(ec, text, Context::Background());
        if (self->starting_read_) {
          return asio::post(self->strand_, [cb = std::move(cb), m = std::move(m)]() mutable { cb(std::move(m)); });
        }
        cb(std::move(m));
      });
      self->starting_read_ = outer;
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

  // Called on the strand, the write is queued (and starts) at once; cb runs later.
  void WriteAsync(bool text, std::string data, std::function<void(Result<void>)> cb, bool ping = false) {
    auto self = shared_from_this();
    asio::dispatch(strand_, [self, o = Outgoing{text, std::move(data), std::move(cb), ping}]() mutable {
      self->outq_.push_back(std::move(o));
      if (self->outq_.size() == 1) self->WriteNext();
    });
  }

  // As WriteAsync, for several messages queued at once (one callback, on the last).
  void WriteAllAsync(bool text, std::vector<std::string> data, std::function<void(Result<void>)> cb) {
    if (data.empty()) {
      if (cb) asio::post(strand_, [cb = std::move(cb)] { cb(errors::Ok()); });
      return;
    }
    auto self = shared_from_this();
    asio::dispatch(strand_, [self, text, data = std::move(data), cb = std::move(cb)]() mutable {
      const bool idle = self->outq_.empty();
      for (size_t i = 0; i < data.size(); ++i) {
        self->outq_.push_back(Outgoing{text, std::move(data[i]), i + 1 == data.size() ? std::move(cb) : nullptr});
      }
      if (idle) self->WriteNext();
    });
  }

  // On the strand: the write timer waits until at; one wait serves the writes that
  // follow while their deadlines are later (most are: each is "now + timeout").
  void ArmWriteTimer(Clock::time_point at) {
    wr_armed_ = at;
    wr_timer_.expires_at(at);
    std::weak_ptr<Impl> weak = weak_from_this();
    wr_timer_.async_wait([weak](error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;  // moved to an earlier time, or stopped
      self->wr_armed_ = Clock::time_point{};
      if (self->wr_dl_ == Clock::time_point{}) return;  // no write under a deadline
      if (Clock::now() < self->wr_dl_) return self->ArmWriteTimer(self->wr_dl_);
      self->wr_timed_out_seq_ = self->wr_seq_;
      self->closed_ = true;
      self->CloseSocket();
    });
  }

  // On the strand.
  void WriteNext() {
    if (outq_.empty()) return;
    if (closed_) {
      auto q = std::make_shared<std::deque<Outgoing>>(std::move(outq_));
      outq_.clear();
      asio::post(strand_, [q] {
        for (auto& o : *q) {
          if (o.cb) o.cb(errors::Fail(ClosedErr()));
        }
      });
      return;
    }
    Clock::time_point dl;
    {
      std::lock_guard l(mu_);
      dl = wr_deadline_;
    }
    auto self = shared_from_this();
    // Each write is numbered; a deadline that passes marks its own write.
    const uint64_t seq = ++wr_seq_;
    wr_dl_ = dl;
    if (dl != Clock::time_point{} && (wr_armed_ == Clock::time_point{} || dl < wr_armed_)) ArmWriteTimer(dl);
    auto& o = outq_.front();
    auto written = [self = std::move(self), seq](error_code ec) {
      // The timer stays as it is: it looks at the write then in flight when it fires.
      self->wr_dl_ = Clock::time_point{};
      const bool timed_out = self->wr_timed_out_seq_ == seq;
      auto done = std::move(self->outq_.front());
      self->outq_.pop_front();
      Result<void> r = errors::Ok();
      if (ec) r = errors::Fail(self->MapWriteError(ec, "write", timed_out, Context::Background()));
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
            self->CancelReadTimer();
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
    CancelReadTimer();
    if (dl == Clock::time_point{}) return;
    rd_timer_armed_ = true;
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

  // On the strand. Without a read deadline (the usual case) no timer waits, and
  // the reactor's lock is not taken twice per message for nothing.
  void CancelReadTimer() {
    if (!rd_timer_armed_) return;
    rd_timer_armed_ = false;
    rd_timer_.cancel();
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
  bool starting_read_ = false;   // strand: inside ReadAsync's start of a read
  bool rd_timer_armed_ = false;  // strand: rd_timer_ may have a wait pending
  std::deque<Outgoing> outq_;  // strand
  uint64_t wr_seq_ = 0;            // strand: the number of the last write started
  uint64_t wr_timed_out_seq_ = 0;  // strand: the write whose deadline passed
  Clock::time_point wr_dl_{};      // strand: the deadline of the write in flight, if any
  Clock::time_point wr_armed_{};   // strand: when the write timer's wait ends, if it waits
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

namespace detail {

// A connection over plain TCP or over TLS (with the given context), not yet
// connected; each is built in its own unit.
std::shared_ptr<Conn::Impl> NewPlainConn(std::shared_ptr<runtime::Runtime> rt, const Strand* strand = nullptr);
std::shared_ptr<Conn::Impl> NewTLSConn(std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<ssl::context> ctx,
                                       const Strand* strand = nullptr);
// A client TLS context trusting ca_file (the default trust store when empty).
Result<std::shared_ptr<ssl::context>> ClientTLSContext(const std::string& ca_file);

}  // namespace detail
}  // namespace vexo::websocket
