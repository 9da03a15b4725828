// The stream stack under a connection: the socket that reads without waiting
// when it can, the gathering layer, and Beast's WebSocket stream over them, plain
// or TLS. The operations of each stack are instantiated once, in its own unit
// (stream_plain.cpp, stream_tls.cpp); other units see them declared only.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "lib/platform/websocket/conn_impl.h"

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

  void WriteLarge(asio::const_buffer b, ReadHandler handler);

  // n bytes of the caller's are now at the end of held_.
  void WriteHeld(size_t n, ReadHandler handler);

  void Flush(DoneHandler then);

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
  void StartRead(beast::flat_buffer& buf, std::function<void(error_code, bool)> done) override;
  void StartWrite(bool text, asio::const_buffer data, std::function<void(error_code)> done) override;
  void Cork() override;
  void StartPing(const bws::ping_data& d, std::function<void(error_code)> done) override;
  void StartPong(const bws::ping_data& d, std::function<void(error_code)> done) override;
  void StartClose(const bws::close_reason& r, std::function<void(error_code)> done) override;
  void CloseSocket() override;
  bws::close_reason Reason() override;
  void SetReadMax(uint64_t n) override;
  void StartDial(std::shared_ptr<DialState> st) override;
  void SetWriteBufferBytes(size_t n) override;

  std::shared_ptr<ssl::context> sslctx_;
  bws::stream<GatherStream<Next>> ws_;
  tcp::resolver resolver_{strand_};

 private:
  void Init();
  void Connect(std::shared_ptr<DialState> st, const tcp::resolver::results_type& results);
  void Upgrade(std::shared_ptr<DialState> st);
};

using PlainImpl = StreamImpl<WaitingSocket>;
using TLSImpl = StreamImpl<ssl::stream<WaitingSocket>>;
extern template class GatherStream<WaitingSocket>;
extern template class GatherStream<ssl::stream<WaitingSocket>>;
extern template class StreamImpl<WaitingSocket>;
extern template class StreamImpl<ssl::stream<WaitingSocket>>;

}  // namespace vexo::websocket::detail
