// The operations of StreamImpl, included by the one unit that instantiates them
// for its stream type.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>

#include "lib/platform/lookup/lookup.h"
#include "lib/platform/websocket/stream_impl.h"

namespace vexo::websocket::detail {

template <class Next>
size_t GatherStream<Next>::Allow(const uint8_t* p, size_t n) {
  if (gate_ == Gate::Http) {
    static constexpr char kEnd[] = "\r\n\r\n";
    for (size_t i = 0; i < n; ++i) {
      const char c = static_cast<char>(p[i]);
      http_match_ = c == kEnd[http_match_] ? http_match_ + 1 : (c == '\r' ? 1 : 0);
      if (http_match_ == 4) {
        gate_ = Gate::Frames;
        return i + 1;
      }
    }
    return n;
  }
  size_t given = 0;
  if (frame_left_ == 0) {
    while (given < n && hdr_have_ < hdr_need_) {
      hdr_[hdr_have_++] = p[given++];
      if (hdr_have_ == 2) {
        const uint8_t len7 = hdr_[1] & 0x7F;
        hdr_need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((hdr_[1] & 0x80) ? 4 : 0);
      }
    }
    if (hdr_have_ < hdr_need_) return given;
    const uint8_t len7 = hdr_[1] & 0x7F;
    uint64_t len = len7;
    if (len7 == 126) len = (uint64_t{hdr_[2]} << 8) | hdr_[3];
    if (len7 == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | hdr_[2 + i];
    }
    frame_left_ = len;
    hdr_have_ = 0;
    hdr_need_ = 2;
  }
  const size_t k = static_cast<size_t>(std::min<uint64_t>(n - given, frame_left_));
  frame_left_ -= k;
  return given + k;
}

template <class Next>
size_t GatherStream<Next>::Give(asio::mutable_buffer b) {
  const size_t n = Allow(rbuf_.data() + rpos_, std::min(b.size(), rend_ - rpos_));
  std::memcpy(b.data(), rbuf_.data() + rpos_, n);
  rpos_ += n;
  return n;
}

template <class Next>
void GatherStream<Next>::ReadSome(asio::mutable_buffer b, ReadHandler handler) {
  if (b.size() == 0) {
    return asio::post(get_executor(), beast::bind_front_handler(std::move(handler), error_code{}, size_t{0}));
  }
  if (rpos_ < rend_) return CompleteSoon(get_executor(), std::move(handler), error_code{}, Give(b));
  if (own_read_) {
    // One read of the stream below at a time: this one is served from what that one brings.
    parked_ = true;
    parked_buf_ = b;
    parked_handler_.emplace(std::move(handler));
    return;
  }
  rpos_ = rend_ = 0;
  rbuf_.Reserve(kReadAhead, 0);
  next_.async_read_some(asio::buffer(rbuf_.data(), rbuf_.capacity()),
                        [this, handler = std::move(handler), b](error_code ec, size_t got) mutable {
                          rend_ = got;
                          const size_t n = got ? Give(b) : 0;
                          std::move(handler)(ec, n);
                        });
}

template <class Next>
void GatherStream<Next>::ReadMore(size_t want, DoneHandler h) {
  // What is read ahead moves to the front, so that a frame stays in one piece.
  const size_t have = rend_ - rpos_;
  if (rpos_ > 0) {
    if (have) std::memmove(rbuf_.data(), rbuf_.data() + rpos_, have);
    rpos_ = 0;
    rend_ = have;
  }
  rbuf_.Reserve(std::max(want, kReadAhead), rend_);
  own_read_ = true;
  next_.async_read_some(asio::buffer(rbuf_.data() + rend_, rbuf_.capacity() - rend_),
                        [this, h = std::move(h)](error_code ec, size_t got) mutable {
                          own_read_ = false;
                          rend_ += got;
                          if (parked_) {
                            parked_ = false;
                            ReadHandler ph(std::move(*parked_handler_));
                            parked_handler_.reset();
                            if (rpos_ < rend_) {
                              const size_t n = Give(parked_buf_);
                              std::move(ph)(error_code{}, n);
                            } else {
                              std::move(ph)(ec ? ec : error_code(asio::error::eof), size_t{0});
                            }
                          }
                          std::move(h)(ec);
                        });
}

template <class Next>
void GatherStream<Next>::Flush(DoneHandler h) {
  waiting_.push_back(std::move(h));
  if (!flushing_) StartFlush();
}

template <class Next>
void GatherStream<Next>::StartFlush() {
  flushing_ = true;
  std::swap(held_, sending_);
  std::swap(waiting_, in_flight_);
  asio::async_write(next_, asio::buffer(sending_.data(), sending_.size()), [this](error_code ec, size_t) {
    flushing_ = false;
    sending_.clear();
    if (sending_.capacity() > (1u << 20)) sending_.Release();
    auto done = std::move(in_flight_);
    in_flight_.clear();
    const std::shared_ptr<bool> alive = alive_;
    for (auto& d : done) std::move(d)(ec);
    if (!*alive) return;  // a handler let the connection go
    // Reuse the list's room.
    done.clear();
    if (in_flight_.empty()) std::swap(in_flight_, done);
    if (!flushing_ && !waiting_.empty()) StartFlush();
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
  if (!flushing_ && held_.empty()) return down(error_code{});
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

// A final binary frame that the read-ahead buffer holds whole is decoded from
// there; one that is not all there yet is read on into that buffer. Any other
// frame is Beast's (see GatherStream).
template <class Next>
frame::Parse StreamImpl<Next>::Decode(std::string* data, frame::Frame* f) {
  auto& g = ws_.next_layer();
  if (!g.AtFrameStart() || !ws_.is_open()) return frame::Parse::Other;
  // A client reads unmasked frames, a server masked ones.
  const auto r = frame::ParseData(g.Ahead(), g.AheadBytes(), !masks_, read_max_, f);
  if (r != frame::Parse::Complete) return r;
  const uint8_t* p = g.Ahead() + f->header;
  data->assign(reinterpret_cast<const char*>(p), static_cast<size_t>(f->length));
  if (f->masked) {
    auto* d = reinterpret_cast<uint8_t*>(data->data());
    frame::MaskCopy(d, d, data->size(), f->key, 0);
  }
  g.Consume(f->header + static_cast<size_t>(f->length));
  return r;
}

template <class Next>
bool StreamImpl<Next>::ReadAhead(std::string* data) {
  frame::Frame f;
  return Decode(data, &f) == frame::Parse::Complete;
}

template <class Next>
void StreamImpl<Next>::StartRead(ReadDone done) {
  auto& g = ws_.next_layer();
  frame::Frame f;
  std::string data;
  const auto r = Decode(&data, &f);
  if (r == frame::Parse::Other) return BeastRead(std::move(done));
  if (r == frame::Parse::Complete) return done(error_code{}, false, std::move(data));
  const uint64_t want = f.header ? f.header + f.length : frame::kMaxHeader;
  if (want > GatherStream<Next>::kMaxHeldFrame) return BeastRead(std::move(done));
  auto self = shared_from_this();
  g.ReadMore(static_cast<size_t>(want), [this, self, done = std::move(done)](error_code ec) mutable {
    if (!ec || !ws_.is_open()) return StartRead(std::move(done));
    done(ec, false, std::string());
  });
}

template <class Next>
void StreamImpl<Next>::BeastRead(ReadDone done) {
  ws_.async_read(rbuf_, [this, done = std::move(done)](error_code ec, size_t) {
    std::string data;
    if (!ec) {
      data = beast::buffers_to_string(rbuf_.data());
      rbuf_.consume(rbuf_.size());
      // A message larger than usual leaves the buffer at its size; let it go
      // rather than keep it for the connection's life.
      if (rbuf_.capacity() > KeptReadBuffer()) {
        rbuf_ = beast::flat_buffer();
        rbuf_.reserve(read_buffer_size_);
      }
      rbuf_capacity_ = rbuf_.capacity();
    }
    done(ec, ws_.got_text(), std::move(data));
  });
}

template <class Next>
uint8_t* StreamImpl<Next>::OutExtend(size_t n) {
  return ws_.next_layer().Extend(n);
}

template <class Next>
void StreamImpl<Next>::OutFlush(std::function<void(error_code)> done) {
  ws_.next_layer().Flush([done = std::move(done)](error_code ec) { done(ec); });
}

template <class Next>
bool StreamImpl<Next>::Writable() {
  return ws_.is_open();
}

template <class Next>
void StreamImpl<Next>::StartClose(const bws::close_reason& r, std::function<void(error_code)> done) {
  ws_.async_close(r, [done = std::move(done)](error_code ec) { done(ec); });
}

template <class Next>
void StreamImpl<Next>::CloseSocket() {
  error_code ec;
  // A lookup in progress is left to finish on its own; the dial does not wait for it.
  socket_closed_ = true;
  if (lookup_) lookup_->Abandon();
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
  asio::post(strand_, [self, this, n] {
    ws_.read_message_max(n);
    read_max_ = n;
  });
}

template <class Next>
void StreamImpl<Next>::SetWriteBufferBytes(size_t n) {
  ws_.write_buffer_bytes(n);
  frag_bytes_ = n;
}

inline std::vector<tcp::endpoint> Endpoints(const lookup::Addresses& found) {
  std::vector<tcp::endpoint> endpoints;
  for (const lookup::Address& a : found) {
    tcp::endpoint ep;
    std::memcpy(ep.data(), &a.storage, a.length);
    ep.resize(a.length);
    endpoints.push_back(ep);
  }
  return endpoints;
}

// Client handshake: resolve, connect, TLS, upgrade. Runs on the I/O thread.
template <class Next>
void StreamImpl<Next>::StartDial(std::shared_ptr<DialState> st) {
  masks_ = true;  // a client masks what it sends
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
  if (st->addresses) return Connect(st, Endpoints(*st->addresses));
  // The lookup runs off the runtime (a literal address is answered at once);
  // closing the socket abandons it, so the dial's limit holds whatever the name
  // servers do.
  std::weak_ptr<Conn::Impl> weak = shared_from_this();
  auto found = [this, weak, st](lookup::Result r) {
    auto self = weak.lock();
    if (!self) return;
    asio::post(strand_, [this, self, st, r = std::move(r)] {
      // An answer that came as the dial was given up opens nothing.
      if (socket_closed_) return st->done(asio::error::operation_aborted, "resolve");
      if (!r) {
        st->lookup_error = r.error().What();
        return st->done(asio::error::host_not_found, "resolve");
      }
      Connect(st, Endpoints(*r));
    });
  };
  lookup_ = lookup::Start(Context::Background(), st->host, st->port, std::move(found), st->resolve);
}

template <class Next>
void StreamImpl<Next>::Connect(std::shared_ptr<DialState> st, const std::vector<tcp::endpoint>& endpoints) {
  asio::async_connect(Socket(), endpoints, [this, st](error_code ec, const tcp::endpoint&) {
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
