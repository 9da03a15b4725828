// The operations of StreamImpl, included by the one unit that instantiates them
// for its stream type.
#pragma once

#include <cstdlib>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>

#include "lib/platform/websocket/stream_impl.h"

namespace vexo::websocket::detail {

template <class Next>
void GatherStream<Next>::ReadSome(asio::mutable_buffer b, ReadHandler handler) {
  if (b.size() == 0) {
    return asio::post(get_executor(), beast::bind_front_handler(std::move(handler), error_code{}, size_t{0}));
  }
  if (rpos_ < rend_) {
    const size_t n = asio::buffer_copy(b, asio::buffer(rbuf_.data() + rpos_, rend_ - rpos_));
    rpos_ += n;
    return CompleteSoon(get_executor(), std::move(handler), error_code{}, n);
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

template <class Next>
void GatherStream<Next>::WriteLarge(asio::const_buffer b, ReadHandler handler) {
  cork_ = false;
  // What is held goes first.
  if (held_.empty()) return next_.async_write_some(b, std::move(handler));
  Flush([this, handler = std::move(handler), b](error_code ec) mutable {
    if (ec) return std::move(handler)(ec, size_t{0});
    next_.async_write_some(b, std::move(handler));
  });
}

template <class Next>
void GatherStream<Next>::WriteHeld(size_t n, ReadHandler handler) {
  const bool cork = std::exchange(cork_, false);
  if (cork && held_.size() < kGatherBytes) return CompleteSoon(get_executor(), std::move(handler), error_code{}, n);
  Flush([handler = std::move(handler), n](error_code ec) mutable { std::move(handler)(ec, ec ? size_t{0} : n); });
}

template <class Next>
void GatherStream<Next>::Flush(DoneHandler then) {
  sending_.swap(held_);
  asio::async_write(next_, asio::buffer(sending_), [this, then = std::move(then)](error_code ec, size_t) mutable {
    sending_.clear();
    if (sending_.capacity() > 2 * kGatherBytes) std::string().swap(sending_);
    std::move(then)(ec);
  });
}

template <class Next>
void GatherStream<Next>::TeardownAsync(beast::role_type role, DoneHandler h) {
  auto down = [this, role, h = std::move(h)](error_code) mutable {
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
    // On this stream's executor: the type-erased handler's own cannot post.
    async_teardown(role, next_, asio::bind_executor(get_executor(), std::move(h)));
  };
  if (held_.empty()) return down(error_code{});
  Flush(std::move(down));
}


template <class Next>
template <class N>
  requires(!kStreamIsTLS<N>)
StreamImpl<Next>::StreamImpl(std::shared_ptr<runtime::Runtime> rt, const Strand* strand)
    : Impl(std::move(rt), strand), ws_(strand_) {
  Init();
}

template <class Next>
template <class N>
  requires(kStreamIsTLS<N>)
StreamImpl<Next>::StreamImpl(std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<ssl::context> sslctx,
                             const Strand* strand)
    : Impl(std::move(rt), strand), sslctx_(std::move(sslctx)), ws_(strand_, *sslctx_) {
  Init();
}

template <class Next>
StreamImpl<Next>::~StreamImpl() = default;

template <class Next>
void StreamImpl<Next>::Handshake(bool server, std::function<void(error_code)> done) {
  if constexpr (kTLS) {
    ws_.next_layer().next_layer().async_handshake(server ? ssl::stream_base::server : ssl::stream_base::client,
                                                  [done = std::move(done)](error_code ec) { done(ec); });
  } else {
    asio::post(strand_, [done = std::move(done)] { done(error_code{}); });
  }
}

template <class Next>
void StreamImpl<Next>::Init() {
  ws_.set_option(bws::stream_base::timeout{bws::stream_base::none(), bws::stream_base::none(), false});
  ws_.read_message_max(16u << 20);
  ws_.control_callback([this](bws::frame_type kind, beast::string_view payload) {
    if (kind != bws::frame_type::close) OnControl(kind == bws::frame_type::ping, {payload.data(), payload.size()});
  });
  if constexpr (kTLS) {
    ws_.next_layer().next_layer().next_layer().OnReadWait([this] { OnReadWait(); });
  } else {
    ws_.next_layer().next_layer().OnReadWait([this] { OnReadWait(); });
  }
  ws_.binary(true);
}

template <class Next>
tcp::socket& StreamImpl<Next>::Socket() {
  return beast::get_lowest_layer(ws_);
}

template <class Next>
void StreamImpl<Next>::StartRead(beast::flat_buffer& buf, std::function<void(error_code, bool)> done) {
  ws_.async_read(buf, [this, done = std::move(done)](error_code ec, size_t) { done(ec, ws_.got_text()); });
}

template <class Next>
void StreamImpl<Next>::StartWrite(bool text, asio::const_buffer data, std::function<void(error_code)> done) {
  ws_.text(text);
  ws_.async_write(data, [this, done = std::move(done)](error_code ec, size_t) {
    ws_.next_layer().Cork(false);
    done(ec);
  });
}

template <class Next>
void StreamImpl<Next>::Cork() {
  ws_.next_layer().Cork(true);
}

template <class Next>
void StreamImpl<Next>::StartPing(const bws::ping_data& d, std::function<void(error_code)> done) {
  ws_.async_ping(d, [this, done = std::move(done)](error_code ec) {
    ws_.next_layer().Cork(false);
    done(ec);
  });
}

template <class Next>
void StreamImpl<Next>::StartPong(const bws::ping_data& d, std::function<void(error_code)> done) {
  ws_.async_pong(d, [done = std::move(done)](error_code ec) { done(ec); });
}

template <class Next>
void StreamImpl<Next>::StartClose(const bws::close_reason& r, std::function<void(error_code)> done) {
  ws_.async_close(r, [done = std::move(done)](error_code ec) { done(ec); });
}

template <class Next>
void StreamImpl<Next>::CloseSocket() {
  error_code ec;
  resolver_.cancel();
  auto& s = beast::get_lowest_layer(ws_);
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}

template <class Next>
bws::close_reason StreamImpl<Next>::Reason() {
  return ws_.reason();
}

template <class Next>
void StreamImpl<Next>::SetReadMax(uint64_t n) {
  auto self = shared_from_this();
  asio::post(strand_, [self, this, n] { ws_.read_message_max(n); });
}

template <class Next>
void StreamImpl<Next>::SetWriteBufferBytes(size_t n) {
  ws_.write_buffer_bytes(n);
}

// Client handshake: resolve, connect, TLS, upgrade. Runs on the I/O thread.
template <class Next>
void StreamImpl<Next>::StartDial(std::shared_ptr<DialState> st) {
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
    auto results =
        tcp::resolver::results_type::create(tcp::endpoint(addr, static_cast<uint16_t>(port)), st->host, st->port);
    return Connect(st, results);
  }
  resolver_.async_resolve(st->host, st->port, [this, st](error_code ec, tcp::resolver::results_type results) {
    if (ec) return st->done(ec, "resolve");
    Connect(st, results);
  });
}

template <class Next>
void StreamImpl<Next>::Connect(std::shared_ptr<DialState> st, const tcp::resolver::results_type& results) {
  asio::async_connect(Socket(), results, [this, st](error_code ec, const tcp::endpoint&) {
    if (ec) return st->done(ec, "connect");
    error_code ignore;
    Socket().set_option(tcp::no_delay(true), ignore);
    if constexpr (kTLS) {
      Handshake(false, [this, st](error_code ec) {
        if (ec) return st->done(ec, "tls");
        Upgrade(st);
      });
    } else {
      Upgrade(st);
    }
  });
}

template <class Next>
void StreamImpl<Next>::Upgrade(std::shared_ptr<DialState> st) {
  http::Header extra = st->headers;
  ws_.set_option(bws::stream_base::decorator([extra](bws::request_type& req) {
    for (const auto& [k, v] : extra.Entries()) req.insert(k, v);
  }));
  ws_.async_handshake(st->res, st->host_header, st->target, [st](error_code ec) { st->done(ec, "upgrade"); });
}

}  // namespace vexo::websocket::detail
