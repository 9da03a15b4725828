/*
 * Echoes bytes back over loopback TCP, plain or TLS, with all socket work on one thread. Start
 * opens the listener, queues the first accept and only then launches the thread that runs the
 * io_context. An accepted socket becomes a Session that alternates one read with one full write
 * until an error or the byte limit ends it. Pending handlers own the session through a shared_ptr,
 * while the server keeps weak references just to close what is left. Stop posts its work to that
 * same thread and joins it, so sessions need no lock; the counters are atomic because callers read
 * them from other threads.
 */
#include "tests/fakes/tunnel/echo_server.h"

#include <atomic>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

namespace vexo::tunnel {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Not file-private: EchoServer::Impl holds the sessions.
namespace echo {

// One echoed connection; everything runs on the service's one thread.
struct Session : std::enable_shared_from_this<Session> {
  Session(tcp::socket s, ssl::context* tls, size_t close_after, bool reset, std::atomic<int>& open)
      : sock(std::move(s)), close_after(close_after), reset(reset), open(open) {
    if (tls) stream.emplace(sock, *tls);
    open++;
  }
  ~Session() { open--; }

  // Separate from the constructor because shared_from_this() works only once a shared_ptr owns the
  // object. If the TLS handshake fails, the handler simply returns: the last reference goes with
  // it, and the destructor closes the socket and lowers the count.
  void Start() {
    auto self = shared_from_this();
    if (stream) {
      stream->async_handshake(ssl::stream_base::server, [self](error_code ec) {
        if (!ec) self->Read();
      });
    } else {
      Read();
    }
  }
  template <class F>
  void ReadSome(F&& f) {
    if (stream) {
      stream->async_read_some(asio::buffer(buf), std::forward<F>(f));
    } else {
      sock.async_read_some(asio::buffer(buf), std::forward<F>(f));
    }
  }
  template <class F>
  void WriteAll(size_t n, F&& f) {
    if (stream) {
      asio::async_write(*stream, asio::buffer(buf, n), std::forward<F>(f));
    } else {
      asio::async_write(sock, asio::buffer(buf, n), std::forward<F>(f));
    }
  }
  // Read and write take turns on the single buffer, so the next read must not start before the
  // write has finished. The limit is tested after a whole chunk: with close_after 10 and two reads
  // of 6 bytes, the totals are 6 and then 12, so the connection ends after 12 echoed bytes.
  void Read() {
    auto self = shared_from_this();
    ReadSome([self](error_code ec, size_t n) {
      if (ec) return self->Close();
      self->WriteAll(n, [self](error_code ec, size_t n) {
        if (ec) return self->Close();
        self->echoed += n;
        if (self->close_after != 0 && self->echoed >= self->close_after) {
          if (self->reset) {
            error_code ignore;
            // Linger with a zero timeout makes close() drop the connection with a TCP reset. A
            // shutdown before it would send an orderly end first, hence no call to Close() here.
            self->sock.set_option(asio::socket_base::linger(true, 0), ignore);
            self->sock.close(ignore);
            return;
          }
          return self->Close();
        }
        self->Read();
      });
    });
  }
  // Can run on a socket that is already closed, for example when a read is aborted by an earlier
  // close, so errors are ignored.
  void Close() {
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  tcp::socket sock;
  // Refers to sock, so it must stay declared after it: it is then destroyed first.
  std::optional<ssl::stream<tcp::socket&>> stream;
  size_t close_after;
  bool reset;
  size_t echoed = 0;
  std::atomic<int>& open;
  char buf[16384];
};

}  // namespace echo

struct EchoServer::Impl {
  using Session = echo::Session;
  // The counters outlive the loop: sessions still queued in it count down as it goes.
  std::atomic<int> accepted{0};
  std::atomic<int> open{0};
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  EchoOptions opt;
  std::thread thread;
  // Ordering by owner keeps the position of an entry stable even after its session has expired.
  std::set<std::weak_ptr<Session>, std::owner_less<std::weak_ptr<Session>>> sessions;  // io thread
  bool stopped = false;

  void Accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket s) {
      if (ec) return;
      accepted++;
      error_code ignore;
      s.set_option(tcp::no_delay(true), ignore);
      auto sess = std::make_shared<Session>(std::move(s), tls ? &*tls : nullptr, opt.close_after, opt.reset, open);
      // Expired entries are swept at each accept, so the set does not grow with every connection
      // ever made.
      for (auto it = sessions.begin(); it != sessions.end();) it = it->expired() ? sessions.erase(it) : std::next(it);
      sessions.insert(sess);
      sess->Start();
      Accept();
    });
  }
};

EchoServer::EchoServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EchoServer::~EchoServer() { Stop(); }

Result<std::unique_ptr<EchoServer>> EchoServer::Start(EchoOptions opt) {
  auto impl = std::make_unique<Impl>();
  impl->opt = opt;
  error_code ec;
  // Port 0 lets the system pick a free port, which Port() reads back from the listener.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errors::Fail(Error::New("echo listen: " + ec.message()));
  if (!opt.cert_file.empty()) {
    impl->tls.emplace(ssl::context::tls_server);
    impl->tls->use_certificate_chain_file(opt.cert_file, ec);
    if (!ec) impl->tls->use_private_key_file(opt.key_file, ssl::context::pem, ec);
    if (ec) return errors::Fail(Error::New("echo tls: " + ec.message()));
  }
  // Must come before the thread starts: run() returns at once when the io_context has no work.
  impl->Accept();
  auto* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<EchoServer>(new EchoServer(std::move(impl)));
}

uint16_t EchoServer::Port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

int EchoServer::Accepted() const { return impl_->accepted.load(); }
int EchoServer::Open() const { return impl_->open.load(); }

void EchoServer::Stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  auto* raw = impl_.get();
  asio::post(raw->io, [raw] {
    error_code ec;
    raw->acceptor.close(ec);
    for (auto& w : raw->sessions) {
      if (auto s = w.lock()) s->Close();
    }
    raw->sessions.clear();
  });
  // Queued behind the closing work, so it runs second; run() then returns without waiting for
  // handlers that are still queued.
  asio::post(raw->io, [raw] { raw->io.stop(); });
  if (raw->thread.joinable()) raw->thread.join();
}

}  // namespace vexo::tunnel
