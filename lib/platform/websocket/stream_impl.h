// The stream stack under a connection: the socket that reads without waiting
// when it can, the gathering layer, and Beast's WebSocket stream over them, plain
// or TLS. The operations of each stack are instantiated once, in its own unit
// (stream_plain.cpp, stream_tls.cpp); other units see them declared only.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "lib/platform/lookup/lookup.h"
#include "lib/platform/websocket/conn_impl.h"
#include "lib/platform/websocket/frame.h"

namespace vexo::websocket::detail {

// A completion that is ready at once (bytes already read ahead, a write only put
// aside) runs at once, from the operation that asked for it, rather than through
// the scheduler: every pass through it costs a poll of all sockets and a turn of
// the strand, several times per message. Only a few run inside one another; the
// next is posted, so the stack stays small. Callers are on the stream's strand.
inline constexpr int kMaxInlineCompletions = 8;
inline thread_local int inline_completions = 0;

template <class Executor, class Handler, class... Args>
void CompleteSoon(const Executor& ex, Handler&& h, Args... args) {
  if (inline_completions >= kMaxInlineCompletions) {
    return asio::post(ex, beast::bind_front_handler(std::forward<Handler>(h), args...));
  }
  ++inline_completions;
  struct Leave {
    ~Leave() { --inline_completions; }
  } leave;
  std::forward<Handler>(h)(args...);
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
          // An empty read (the TLS stream's way to finish later) has nothing to wait for.
          if (first.size() == 0 && asio::buffer_size(b) == 0 && sock_.is_open()) {
            return CompleteSoon(get_executor(), std::move(handler), error_code{}, size_t{0});
          }
          if (first.size() > 0 && sock_.is_open()) {
            const ssize_t n = ::recv(sock_.native_handle(), first.data(), first.size(), MSG_DONTWAIT);
            if (n > 0) return CompleteSoon(get_executor(), std::move(handler), error_code{}, static_cast<size_t>(n));
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && read_wait_) read_wait_();
          }
          // Waits, or reports the end or the error the socket has.
          sock_.async_read_some(b, std::move(handler));
        },
        token, b);
  }
  // A write first sends what the socket takes without waiting, and completes at
  // once when it took any; only a full socket (or an error, which the socket's
  // own write then reports) goes through the reactor.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          asio::const_buffer first;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
            first = *it;
            if (first.size() > 0) break;
          }
          if (first.size() > 0 && sock_.is_open()) {
            const ssize_t n = ::send(sock_.native_handle(), first.data(), first.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) return CompleteSoon(get_executor(), std::move(handler), error_code{}, static_cast<size_t>(n));
          }
          sock_.async_write_some(b, std::move(handler));
        },
        token, b);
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

// Bytes that are filled in after they are added (no zero-filling), for frames.
class ByteBuf {
 public:
  uint8_t* data() { return p_.get(); }
  const uint8_t* data() const { return p_.get(); }
  size_t size() const { return n_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return n_ == 0; }
  void clear() { n_ = 0; }
  // n more bytes at the end, to be written by the caller.
  uint8_t* Extend(size_t n) {
    if (n_ + n > cap_) Grow(n_ + n);
    uint8_t* at = p_.get() + n_;
    n_ += n;
    return at;
  }
  // Room for cap bytes, keeping the first `keep` (the size is left as it is).
  void Reserve(size_t cap, size_t keep) {
    if (cap <= cap_) return;
    std::unique_ptr<uint8_t[]> q(new uint8_t[cap]);
    if (keep) std::memcpy(q.get(), p_.get(), keep);
    p_ = std::move(q);
    cap_ = cap;
  }
  void Shrink(size_t n) { n_ = n; }
  void Release() {
    p_.reset();
    n_ = cap_ = 0;
  }

 private:
  void Grow(size_t need) {
    const size_t cap = std::max(need, cap_ * 2);
    std::unique_ptr<uint8_t[]> q(new uint8_t[cap]);
    if (n_) std::memcpy(q.get(), p_.get(), n_);
    p_ = std::move(q);
    cap_ = cap;
  }
  std::unique_ptr<uint8_t[]> p_;
  size_t n_ = 0, cap_ = 0;
};

// Sits between the WebSocket stream and the socket (or TLS stream) below.
//
// Reads: the stream below is read in large pieces into one read-ahead buffer.
// The connection decodes plain data frames straight from there (see frame.h);
// Beast reads the rest through this layer, which hands it bytes only up to the
// end of the HTTP header (during the upgrade) or of the frame it is on, so that
// Beast never holds bytes of a later frame: the next one is again the
// connection's to decode.
//
// Writes: one outgoing buffer. The connection builds its frames straight into
// it; Beast's own writes (the upgrade request, pongs, close frames) are copied
// in. A flush writes all of it in one write of the stream below (over TLS, one
// SSL write rather than a record per frame); what is added meanwhile leaves with
// the next flush, right after. Flushes never overlap.
template <class Next>
class GatherStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;
  static constexpr size_t kReadAhead = 16u << 10;
  // The largest frame (header and payload) decoded from the read-ahead buffer;
  // a larger one is Beast's.
  static constexpr size_t kMaxHeldFrame = (64u << 10) + frame::kMaxHeader;

  template <class... Args>
  explicit GatherStream(Args&&... args) : next_(std::forward<Args>(args)...) {}
  ~GatherStream() {
    if (alive_) *alive_ = false;
  }
  GatherStream(const GatherStream&) = delete;
  GatherStream& operator=(const GatherStream&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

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
          asio::buffer_copy(asio::buffer(held_.Extend(n), n), b);
          Flush([h = std::move(handler), n](error_code ec) mutable { std::move(h)(ec, ec ? size_t{0} : n); });
        },
        token, b);
  }

  // ---- the connection's own reads ----
  // Whether the bytes read ahead begin a frame Beast has not started on.
  bool AtFrameStart() const { return gate_ == Gate::Frames && hdr_have_ == 0 && frame_left_ == 0 && !parked_; }
  const uint8_t* Ahead() const { return rbuf_.data() + rpos_; }
  size_t AheadBytes() const { return rend_ - rpos_; }
  void Consume(size_t n) { rpos_ += n; }
  // Reads what the stream below has (at least one byte) after the bytes read
  // ahead, with room for `want` bytes in all.
  void ReadMore(size_t want, DoneHandler h);

  // ---- writes ----
  // n bytes at the end of the outgoing buffer, for the caller to fill before it flushes.
  uint8_t* Extend(size_t n) { return held_.Extend(n); }
  // Writes what the outgoing buffer holds, after a flush on its way; h runs when
  // it has gone or failed.
  void Flush(DoneHandler h);

  // Held bytes leave before the connection is torn down (a close frame may be among them).
  template <class Handler>
  void AsyncTeardown(beast::role_type role, Handler&& h) {
    TeardownAsync(role, DoneHandler(std::forward<Handler>(h)));
  }
  void TeardownAsync(beast::role_type role, DoneHandler h);
  // A template, so that it is built only where a blocking teardown is asked for.
  template <class = void>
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

  void ReadSome(asio::mutable_buffer b, ReadHandler handler);
  // Hands Beast what it may have of the bytes read ahead (at least one); answers how many.
  size_t Give(asio::mutable_buffer b);
  // How many of the n bytes at p Beast may have now; moves the gate over them.
  size_t Allow(const uint8_t* p, size_t n);
  void StartFlush();

  Next next_;
  ByteBuf rbuf_;  // read ahead; [rpos_, rend_) not yet taken
  size_t rpos_ = 0, rend_ = 0;
  bool own_read_ = false;  // ReadMore waits on the stream below
  // A read of Beast's that came while ReadMore waited; served when it ends.
  bool parked_ = false;
  asio::mutable_buffer parked_buf_;
  // (optional: Asio's move assignment of a type-erased handler recurses)
  std::optional<ReadHandler> parked_handler_;
  // Where the bytes handed to Beast stand: in the upgrade's HTTP header, or in frames.
  enum class Gate { Http, Frames };
  Gate gate_ = Gate::Http;
  size_t http_match_ = 0;  // bytes of the header's closing CRLF CRLF seen
  uint8_t hdr_[frame::kMaxHeader] = {};
  size_t hdr_have_ = 0, hdr_need_ = 2;  // of the frame header Beast is reading
  uint64_t frame_left_ = 0;             // payload bytes of Beast's frame not yet handed over

  ByteBuf held_;     // not yet written
  ByteBuf sending_;  // on its way below
  bool flushing_ = false;
  std::vector<DoneHandler> waiting_;    // for the next flush
  std::vector<DoneHandler> in_flight_;  // for the flush on its way
  // False once this stream is gone: a flush's handler may hold the last
  // reference to the connection that owns it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

template <class Next, class Handler>
void async_teardown(beast::role_type role, GatherStream<Next>& s, Handler&& h) {
  s.AsyncTeardown(role, std::forward<Handler>(h));
}
template <class Next>
void teardown(beast::role_type role, GatherStream<Next>& s, error_code& ec) {
  s.Teardown(role, ec);
}

// Whether a stream over Next is TLS. At namespace scope, so that the constructors'
// constraints read the same inside the class and in their definitions outside it
// (clang does not find a class member there).
template <class Next>
inline constexpr bool kStreamIsTLS = !std::is_same_v<Next, WaitingSocket>;

template <class Next>
class StreamImpl final : public Conn::Impl {
 public:
  static constexpr bool kTLS = kStreamIsTLS<Next>;

  // The constructors are templates so that the explicit instantiation of the
  // class leaves out the one that does not fit (clang 14 instantiates a
  // constrained constructor even when its constraint is not met).
  //
  // Plain client or accepted connection.
  template <class N = Next>
    requires(!kStreamIsTLS<N>)
  StreamImpl(std::shared_ptr<runtime::Runtime> rt, const Strand* strand);
  // TLS client or accepted connection.
  template <class N = Next>
    requires(kStreamIsTLS<N>)
  StreamImpl(std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<ssl::context> sslctx, const Strand* strand);
  // The TLS handshake (none over plain TCP), as client or server.
  void Handshake(bool server, std::function<void(error_code)> done);
  ~StreamImpl() override;

  tcp::socket& Socket() override;
  void StartRead(ReadDone done) override;
  bool ReadAhead(std::string* data) override;
  uint8_t* OutExtend(size_t n) override;
  void OutFlush(std::function<void(error_code)> done) override;
  bool Writable() override;
  void StartClose(const bws::close_reason& r, std::function<void(error_code)> done) override;
  void CloseSocket() override;
  bws::close_reason Reason() override;
  void SetReadMax(uint64_t n) override;
  void StartDial(std::shared_ptr<DialState> st) override;
  void SetWriteBufferBytes(size_t n) override;

  std::shared_ptr<ssl::context> sslctx_;
  bws::stream<GatherStream<Next>> ws_;
  std::shared_ptr<lookup::Pending> lookup_;  // strand: the dial's name lookup
  bool socket_closed_ = false;                // strand: CloseSocket ran
  uint64_t read_max_ = 16u << 20;  // strand: Beast's read_message_max, for frames decoded here

 private:
  void Init();
  // Decodes the frame at the start of the read-ahead buffer when it is one for
  // the busy path (see frame.h) and all there.
  frame::Parse Decode(std::string* data, frame::Frame* f);
  void BeastRead(ReadDone done);
  void Connect(std::shared_ptr<DialState> st, const std::vector<tcp::endpoint>& endpoints);
  void Upgrade(std::shared_ptr<DialState> st);
};

using PlainImpl = StreamImpl<WaitingSocket>;
using TLSImpl = StreamImpl<ssl::stream<WaitingSocket>>;
extern template class GatherStream<WaitingSocket>;
extern template class GatherStream<ssl::stream<WaitingSocket>>;
extern template class StreamImpl<WaitingSocket>;
extern template class StreamImpl<ssl::stream<WaitingSocket>>;

}  // namespace vexo::websocket::detail
