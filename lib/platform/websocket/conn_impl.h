// The connection's state, shared by the plain and TLS stream units and by the
// units of the client and the accepting side. Beast's WebSocket stream itself is
// not needed here: only the stream units instantiate its operations.
#pragma once

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

#include "lib/platform/lookup/lookup.h"
#include "lib/platform/runtime/asio_runtime.h"
#include "lib/platform/runtime/await.h"
#include "lib/platform/websocket/websocket.h"
#include "lib/platform/websocket/frame.h"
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
  lookup::Blocking resolve;  // the system's when empty
  // The name's addresses when they were looked up before the dial started.
  std::optional<lookup::Addresses> addresses;
  // The resolver's own words when the name lookup failed.
  std::string lookup_error;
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

  // Stream operations, run on the strand. A read ends with the message's type and
  // bytes; done may run before StartRead returns (a message read ahead).
  using ReadDone = std::function<void(error_code, bool text, std::string data)>;
  virtual void StartRead(ReadDone done) = 0;
  // A binary message whole in the read-ahead buffer, taken from there at once.
  virtual bool ReadAhead(std::string* data) = 0;
  // n bytes at the end of the outgoing buffer, to be filled by the caller.
  virtual uint8_t* OutExtend(size_t n) = 0;
  // Writes what the outgoing buffer holds (after a flush on its way).
  virtual void OutFlush(std::function<void(error_code)> done) = 0;
  // Frames may still be sent (no close sent or received, nothing failed).
  virtual bool Writable() = 0;
  virtual void StartClose(const bws::close_reason& r, std::function<void(error_code)> done) = 0;
  virtual void CloseSocket() = 0;
  virtual bws::close_reason Reason() = 0;
  virtual void SetReadMax(uint64_t n) = 0;
  virtual tcp::socket& Socket() = 0;
  // Client handshake (resolve, connect, TLS, upgrade), started on the strand.
  virtual void StartDial(std::shared_ptr<DialState> st) = 0;
  virtual void SetWriteBufferBytes(size_t n) = 0;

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
  // on the strand, the read starts at once; called from a read's callback, it
  // starts when that callback has returned, and a message already read ahead
  // then goes to cb from there, without a turn of the scheduler.
  void ReadAsync(std::function<void(Result<Message>)> cb) {
    auto self = shared_from_this();
    asio::dispatch(strand_, [self, cb = std::move(cb)]() mutable {
      if (self->in_read_cb_) {
        self->next_read_ = std::move(cb);
        return;
      }
      if (!self->BeginRead(cb)) return;
      // Read ahead: the message is here, but cb must not run inside the call.
      asio::post(self->strand_, [self] { self->RunReads(); });
    });
  }

  // On the strand: starts a read for cb; true when it completed at once (its
  // result is in ready_).
  bool BeginRead(std::function<void(Result<Message>)>& cb) {
    if (closed_ || broken_read_) {
      Error err = closed_ ? ClosedErr() : broken_read_;
      asio::post(strand_, [cb = std::move(cb), err] { cb(errors::Fail(err)); });
      return false;
    }
    rd_timed_out_ = false;
    {
      // A message read ahead needs no timer and no completion.
      Message m;
      if (ReadAhead(&m.data)) {
        ready_cb_ = std::move(cb);
        ready_.emplace(std::move(m));
        return true;
      }
    }
    read_in_flight_ = true;
    ArmReadTimer();
    starting_read_ = true;
    auto self = shared_from_this();
    StartRead([self, cb = std::move(cb)](error_code ec, bool text, std::string data) mutable {
      self->read_in_flight_ = false;
      self->CancelReadTimer();
      auto m = self->TakeRead(ec, text, std::move(data), Context::Background());
      self->ready_cb_ = std::move(cb);
      self->ready_.emplace(std::move(m));
      if (!self->starting_read_) self->RunReads();
    });
    starting_read_ = false;
    return ready_.has_value();
  }

  // On the strand: runs the callback of the read that has completed, then starts
  // the read that callback asked for, and so on while messages are at hand (a
  // bounded number, so that other work on the strand gets its turn).
  void RunReads() {
    // What the callbacks write leaves together, once they are done.
    struct Batch {
      Impl* self;
      bool outer;
      explicit Batch(Impl* s) : self(s), outer(!std::exchange(s->in_read_loop_, true)) {}
      ~Batch() {
        if (!outer) return;
        self->in_read_loop_ = false;
        if (!self->flushing_ && !self->in_write_cbs_) self->FlushOut();
      }
    } batch(this);
    for (int turns = 0; ready_; ++turns) {
      auto cb = std::move(ready_cb_);
      ready_cb_ = nullptr;
      Result<Message> m = std::move(*ready_);
      ready_.reset();
      in_read_cb_ = true;
      cb(std::move(m));
      in_read_cb_ = false;
      if (!next_read_) return;
      auto next = std::move(next_read_);
      next_read_ = nullptr;
      if (!BeginRead(next)) return;
      if (turns >= kReadsPerTurn) {
        auto self = shared_from_this();
        return asio::post(strand_, [self] { self->RunReads(); });
      }
    }
  }

  // On the strand: the message read, or the read's error.
  Result<Message> TakeRead(const error_code& ec, bool text, std::string data, const Context& ctx) {
    if (!ec) {
      Message m;
      m.type = text ? MessageType::Text : MessageType::Binary;
      m.data = std::move(data);
      return m;
    }
    Error err = MapReadError(ec, ctx);
    broken_read_ = err;
    return errors::Fail(err);
  }

  size_t KeptReadBuffer() const { return std::max<size_t>(read_buffer_size_, 64u << 10); }

  // Writes: every message is framed into the outgoing buffer when it is queued,
  // in order, and each queued write's callback (raw) runs when the flush that
  // carried it has ended. Messages queued while a flush is on its way leave
  // together in the next one.
  using WrittenRaw = std::function<void(const error_code&, bool timed_out)>;

  // On the strand: build() frames the write's bytes into the outgoing buffer.
  template <class Build>
  void QueueFrames(Build&& build, WrittenRaw cb) {
    if (closed_ || !Writable()) {
      asio::post(strand_, [cb = std::move(cb)] {
        if (cb) cb(asio::error::operation_aborted, false);
      });
      return;
    }
    build();
    written_.push_back(std::move(cb));
    // A lone message leaves at once; those written by read or write callbacks
    // leave together when the callbacks are done.
    if (!flushing_ && !in_write_cbs_ && !in_read_loop_) FlushOut();
  }

  // On the strand: a ready-made callback for the asynchronous calls.
  WrittenRaw Mapped(std::function<void(Result<void>)> cb) {
    if (!cb) return nullptr;
    std::weak_ptr<Impl> weak = weak_from_this();
    return [weak, cb = std::move(cb)](const error_code& ec, bool timed_out) {
      if (!ec) return cb(errors::Ok());
      auto self = weak.lock();
      cb(errors::Fail(self ? self->MapWriteError(ec, "write", timed_out, Context::Background()) : ClosedErr()));
    };
  }

  // Called on the strand, the message is framed at once; cb runs later.
  void WriteAsync(bool text, std::string data, std::function<void(Result<void>)> cb, bool ping = false) {
    auto self = shared_from_this();
    asio::dispatch(strand_, [self, text, data = std::move(data), cb = std::move(cb), ping]() mutable {
      const uint8_t op = ping ? frame::kPing : text ? frame::kText : frame::kBinary;
      self->QueueFrames([&] { self->FrameMessage(op, {}, data); }, self->Mapped(std::move(cb)));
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
      self->QueueFrames(
          [&] {
            for (const auto& d : data) self->FrameMessage(text ? frame::kText : frame::kBinary, {}, d);
          },
          self->Mapped(std::move(cb)));
    });
  }

  // data cut into messages of at most `chunk` bytes, each led by `lead`. On the
  // strand the frames are built before the call returns, so data may be reused
  // at once; elsewhere it is copied first.
  void WriteChunksAsync(bool text, std::string lead, std::string_view data, size_t chunk,
                        std::function<void(Result<void>)> cb) {
    chunk = std::max<size_t>(chunk, 1);
    auto frame_all = [this, text, chunk](const std::string& lead, std::string_view data) {
      size_t off = 0;
      do {
        const size_t n = std::min(chunk, data.size() - off);
        FrameMessage(text ? frame::kText : frame::kBinary, lead, data.substr(off, n));
        off += n;
      } while (off < data.size());
    };
    if (strand_.running_in_this_thread()) {
      return QueueFrames([&] { frame_all(lead, data); }, Mapped(std::move(cb)));
    }
    auto self = shared_from_this();
    asio::post(strand_, [self, frame_all, lead = std::move(lead), copy = std::string(data), cb = std::move(cb)]() mutable {
      self->QueueFrames([&] { frame_all(lead, copy); }, self->Mapped(std::move(cb)));
    });
  }

  // On the strand: one message (lead, then body) into the outgoing buffer, cut
  // into frames of the write buffer's size when larger, as Beast cuts them;
  // masked with a key of its own per frame by a client.
  void FrameMessage(uint8_t op, std::string_view lead, std::string_view body) {
    const size_t n = frame::MessageBytes(lead.size() + body.size(), frag_bytes_, masks_);
    frame::PutMessage(OutExtend(n), op, lead, body, frag_bytes_, masks_, NewMaskKey);
  }

  // On the strand: the write timer waits until at; one wait serves the flushes that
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

  // On the strand: writes what is framed, under the write deadline current now.
  void FlushOut() {
    if (written_.empty()) return;
    Clock::time_point dl;
    {
      std::lock_guard l(mu_);
      dl = wr_deadline_;
    }
    // Each flush is numbered; a deadline that passes marks its own flush.
    const uint64_t seq = ++wr_seq_;
    wr_dl_ = dl;
    if (dl != Clock::time_point{} && (wr_armed_ == Clock::time_point{} || dl < wr_armed_)) ArmWriteTimer(dl);
    flushing_ = true;
    const size_t n = written_.size();
    auto self = shared_from_this();
    flush_starting_ = true;
    OutFlush([self, seq, n](error_code ec) {
      // A flush that is done at once reports after the call that queued the write.
      if (self->flush_starting_) {
        return asio::post(self->strand_, [self, seq, n, ec] { self->Flushed(seq, n, ec); });
      }
      self->Flushed(seq, n, ec);
    });
    flush_starting_ = false;
  }

  // On the strand: a flush of the n first writes queued has ended.
  void Flushed(uint64_t seq, size_t n, error_code ec) {
    // The timer stays as it is: it looks at the flush then in flight when it fires.
    flushing_ = false;
    wr_dl_ = Clock::time_point{};
    const bool timed_out = wr_timed_out_seq_ == seq;
    in_write_cbs_ = true;
    for (size_t i = 0; i < n && !written_.empty(); ++i) {
      auto cb = std::move(written_.front());
      written_.pop_front();
      if (cb) cb(ec, timed_out);
    }
    in_write_cbs_ = false;
    FlushOut();
  }

  // A mask key for one frame: random, never 0 (as Beast's). The keys come
  // from the kernel a pool at a time: OpenSSL's generator would be set up on
  // first use (its configuration read, its generators seeded) on the I/O
  // thread that writes the first frame, holding up every connection and timer
  // there for a long while on a busy machine.
  static void NewMaskKey(uint8_t* key) {
    thread_local uint8_t pool[1024];
    thread_local size_t used = sizeof pool;
    for (;;) {
      if (used == sizeof pool) {
        size_t got = 0;
        while (got < sizeof pool) {
          const ssize_t n = ::getrandom(pool + got, sizeof pool - got, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) std::abort();
          got += static_cast<size_t>(n);
        }
        used = 0;
      }
      std::memcpy(key, pool + used, 4);
      used += 4;
      if (key[0] | key[1] | key[2] | key[3]) return;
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
          StartRead([self, done, &got, &ctx](error_code ec, bool text, std::string data) mutable {
            self->read_in_flight_ = false;
            self->CancelReadTimer();
            got = self->TakeRead(ec, text, std::move(data), ctx);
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
    if (!has_rd_deadline_.load(std::memory_order_acquire)) return CancelReadTimer();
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
      has_rd_deadline_ = t != Clock::time_point{};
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
  bool starting_read_ = false;   // strand: inside BeginRead's start of a read
  bool in_read_cb_ = false;      // strand: a read's callback runs
  bool in_read_loop_ = false;    // strand: RunReads runs callbacks
  static constexpr int kReadsPerTurn = 64;
  std::function<void(Result<Message>)> next_read_;  // strand: asked for by the running callback
  std::function<void(Result<Message>)> ready_cb_;   // strand: the read that has completed
  std::optional<Result<Message>> ready_;            // strand: and its result
  bool masks_ = false;       // a client: its frames are masked
  size_t frag_bytes_ = 4096;  // larger messages go out in frames of this size (Beast's write buffer)
  bool rd_timer_armed_ = false;  // strand: rd_timer_ may have a wait pending
  std::deque<WrittenRaw> written_;  // strand: framed, not yet flushed or not yet reported
  bool flushing_ = false;           // strand
  bool flush_starting_ = false;     // strand: inside FlushOut's start of a flush
  bool in_write_cbs_ = false;       // strand: running the callbacks of a flush
  uint64_t wr_seq_ = 0;            // strand: the number of the last write started
  uint64_t wr_timed_out_seq_ = 0;  // strand: the write whose deadline passed
  Clock::time_point wr_dl_{};      // strand: the deadline of the write in flight, if any
  Clock::time_point wr_armed_{};   // strand: when the write timer's wait ends, if it waits
  std::mutex read_mu_;
  std::mutex write_mu_;
  std::mutex mu_;  // deadlines
  Clock::time_point rd_deadline_{};
  std::atomic<bool> has_rd_deadline_{false};  // rd_deadline_ is set (read without the lock)
  Clock::time_point wr_deadline_{};
  std::recursive_mutex cb_mu_;  // the handlers; held while one runs
  std::function<void(std::string_view)> ping_handler_;
  std::function<void(std::string_view)> pong_handler_;
  std::function<void()> read_wait_handler_;
  std::string remote_addr_;  // an accepted connection's peer, for its handshake request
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
