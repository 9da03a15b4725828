#include "lib/platform/http/server.h"

#include <pthread.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <openssl/err.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <cerrno>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "lib/platform/format/format.h"
#include "lib/platform/lookup/lookup.h"
#include "lib/platform/format/duration.h"
#include "lib/platform/logging/logging.h"
#include "lib/platform/logging/repeat.h"
#include "lib/platform/task/pool.h"
#include "lib/platform/memory/memory.h"
#include "lib/platform/runtime/asio_runtime.h"
#include "lib/platform/runtime/await.h"
#include "lib/platform/strings/strings.h"

namespace vexo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const errors::Error& ErrServerClosed() {
  static const errors::Error e = errors::Error::New("http: Server closed");
  return e;
}

namespace {

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// A small content sniffer for answers whose handler set no type: HTML, plain text
// or opaque bytes, as the standard server would label the common cases.
std::string SniffContentType(std::string_view data) {
  std::string_view d = data.substr(0, 512);
  size_t i = 0;
  while (i < d.size() && (d[i] == ' ' || d[i] == '\t' || d[i] == '\n' || d[i] == '\r' || d[i] == '\f')) ++i;
  std::string_view rest = d.substr(i);
  static const std::string_view html_sigs[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                               "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE",
                                               "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto sig : html_sigs) {
    if (rest.size() > sig.size() && strings::EqualFold(rest.substr(0, sig.size()), sig)) {
      char next = rest[sig.size()];
      if (next == ' ' || next == '>' || (sig == "<!--" && true)) return "text/html; charset=utf-8";
    }
  }
  if (rest.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  if (d.substr(0, 4) == std::string_view("%PDF", 4)) return "application/pdf";
  if (d.size() >= 2 && static_cast<unsigned char>(d[0]) == 0x1f && static_cast<unsigned char>(d[1]) == 0x8b) {
    return "application/x-gzip";
  }
  if (d.size() >= 8 && d.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (d.size() >= 3 && d.substr(0, 3) == std::string_view("\xff\xd8\xff", 3)) return "image/jpeg";
  for (unsigned char c : d) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string SanitizeHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

struct Conn;

namespace {
// How long, once a shutdown has begun, a connection may wait on its client in any
// phase but a running handler's: the rest of a request that has arrived in part, a
// TLS handshake, the client taking an answer. Requests that arrived whole are read
// at once; the others are not waited for.
constexpr auto kShutdownGrace = std::chrono::milliseconds(500);
}  // namespace

// The memory budget shared by the bodies of all requests being read or handled.
// Thread-safe; connections that wait for room are told on their own strands.
class BodyBudget {
 public:
  explicit BodyBudget(uint64_t total) : total_(total) {}
  uint64_t Total() const { return total_; }
  bool TryReserve(uint64_t n) {
    if (total_ == 0 || n == 0) return true;
    std::lock_guard lk(mu_);
    if (used_ + n > total_) return false;
    used_ += n;
    return true;
  }
  void Release(uint64_t n);
  void AddWaiter(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu_);
    waiters_.push_back(c);
  }
  void RemoveWaiter(const Conn* c) {
    std::lock_guard lk(mu_);
    waiters_.remove_if([c](const std::weak_ptr<Conn>& w) {
      auto p = w.lock();
      return !p || p.get() == c;
    });
  }

 private:
  const uint64_t total_;
  std::mutex mu_;
  uint64_t used_ = 0;
  std::list<std::weak_ptr<Conn>> waiters_;
};

enum class Phase : int { kHandshake, kIdle, kReading, kBudgetWait, kHandling, kWriting, kClosed };

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(ServerOptions o)
      : opts(std::move(o)),
        rt(runtime::OrDefault(opts.runtime)),
        io(runtime::IoContext(*rt)),
        astrand(asio::make_strand(io)),
        acceptor(astrand),
        budget(opts.body_budget_bytes),
        // The handler threads: started as requests need them, up to a bound, and
        // ended after idling; a request waits in the queue when all are busy. At
        // close, the queued requests are still answered (Drain).
        pool(task::PoolOptions{.max_workers = static_cast<int>(std::clamp<size_t>(opts.handler_threads, 1, 1 << 16)),
                               .idle_timeout = opts.handler_idle_timeout,
                               .name = "http-handler"}) {}

  ServerOptions opts;
  std::shared_ptr<runtime::Runtime> rt;
  asio::io_context& io;
  // The acceptor and everything about accepting run on this strand.
  asio::strand<asio::io_context::executor_type> astrand;
  tcp::acceptor acceptor;
  std::optional<asio::ssl::context> ssl_ctx;
  std::string addr;
  bool listening = false;
  bool started = false;
  size_t max_connections = 0;  // opts.max_connections within the descriptor limit
  std::atomic<bool> shutting{false};
  std::atomic<bool> closed{false};
  BodyBudget budget;
  task::Pool pool;

  // Guards conns and the connections' cancel_request.
  std::mutex mu;
  std::condition_variable cv;
  std::list<std::shared_ptr<Conn>> conns;
  // Connections ended since free memory was last handed back, and the wait for
  // a quiet moment to do it (both under mu).
  static constexpr size_t kReleaseAfterEnded = 16;
  static constexpr std::chrono::milliseconds kReleaseQuiet{500};
  size_t ended_since_release = 0;
  asio::steady_timer release_timer{io};

  void Log(std::string_view line) {
    if (opts.error_log) {
      opts.error_log(line);
    } else {
      logging::StdLog(line);
    }
  }

  // A client that fails one TLS handshake after another gets one line per
  // interval with their count. After the members its lines use (opts), so its
  // last count goes out while they stand.
  logging::RepeatLimiter handshake_errors;

  void Accept();
  void OnAccepted(tcp::socket sock);
  // Closes the connection that has waited the longest without a request in its
  // handler (not `except`); false when there is none. Caller holds mu.
  bool EvictLocked(const Conn* except);
  void OnConnEnded(const std::shared_ptr<Conn>& c);
  // Runs fn on the acceptor's strand and waits for it.
  void OnAcceptorStrand(std::function<void()> fn);
  void StopAccepting(bool drain);
};

struct Conn : std::enable_shared_from_this<Conn> {
  using Clock = std::chrono::steady_clock;
  // kDrain: waiting for the next request while an answer is still in the socket's
  // send queue (see ReadNext).
  enum class Deadline { kClose, kBudget, kDrain };

  Conn(std::shared_ptr<Server::Impl> s, tcp::socket sock)
      : srv(std::move(s)), ex(sock.get_executor()), socket(std::move(sock)), timer(ex) {
    if (srv->ssl_ctx) tls.emplace(std::move(socket), *srv->ssl_ctx);
  }

  // Immutable after construction.
  std::shared_ptr<Server::Impl> srv;
  asio::any_io_executor ex;  // the connection's strand
  std::string remote;

  // Touched on the strand only.
  tcp::socket socket;
  std::optional<asio::ssl::stream<tcp::socket>> tls;
  asio::steady_timer timer;
  uint64_t timer_gen = 0;
  bool timer_pending = false;
  Clock::time_point timer_at;
  Clock::time_point deadline = Clock::time_point::max();
  Deadline deadline_kind = Deadline::kClose;
  std::mutex sock_mu;
  beast::flat_buffer buf;
  // Shared with the read in flight: a connection closed while a read is pending
  // (evicted, timed out, shut down) drops its parser at once, but the read's last
  // steps still use it until its completion runs.
  std::shared_ptr<bhttp::request_parser<bhttp::string_body>> parser;
  std::string peer_cn;
  std::string out;  // an answer being written by the strand
  bool reading = false;       // a read into buf is outstanding
  bool watching = false;      // a wait for the socket to become readable is outstanding
  bool peer_gone = false;     // the peer closed while a handler ran
  bool handler_running = false;
  bool finished = false;
  bool keep_alive = true;
  bool expect_continue = false;
  bool chunked = false;
  uint64_t reserved = 0;   // body budget held by the request being read
  uint64_t want = 0;       // budget asked for while waiting
  Clock::time_point req_deadline = Clock::time_point::max();
  Clock::time_point budget_deadline;
  Clock::time_point idle_deadline = Clock::time_point::max();
  size_t unsent = 0;  // the send queue at the last look (kDrain)

  // Read by the acceptor to pick a connection to close (any thread).
  std::atomic<Phase> phase{Phase::kHandshake};
  std::atomic<int64_t> since{Clock::now().time_since_epoch().count()};
  std::atomic<bool> evicted{false};
  // Set before the strand is asked to close the connection, so that a handler
  // thread's direct send after that never reaches the client.
  std::atomic<bool> closing{false};

  // Bytes of further requests already read when the current one was dispatched.
  std::atomic<size_t> buffered_after{0};

  // Guarded by srv->mu.
  CancelFunc cancel_request;

  // From a handler thread: whether bytes of another request have arrived (read
  // already, or waiting in the socket).
  bool MoreArrived() {
    if (buffered_after.load() > 0) return true;
    std::lock_guard lk(sock_mu);
    if (closing.load() || !Sock().is_open()) return false;
    int n = 0;
    return ::ioctl(Sock().native_handle(), FIONREAD, &n) == 0 && n > 0;
  }

  tcp::socket& Sock() { return tls ? tls->next_layer() : socket; }

  template <class F>
  void WithStream(F&& f) {
    if (tls) {
      f(*tls);
    } else {
      f(socket);
    }
  }

  void SetPhase(Phase p, bool restart_clock = true) {
    phase.store(p, std::memory_order_relaxed);
    if (restart_clock) since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

  // On the strand; sock_mu keeps a handler thread's direct send off a closing socket.
  void CloseSocket() {
    std::lock_guard lk(sock_mu);
    error_code ec;
    Sock().shutdown(tcp::socket::shutdown_both, ec);
    Sock().close(ec);
  }

  // The connection's one deadline. The timer is re-armed only when a deadline
  // comes earlier than its expiry; when it fires early it waits again for the
  // deadline then in force, so moving from phase to phase costs no timer calls.
  void ArmAt(Clock::time_point at, Deadline what) {
    // In a shutdown no phase but a running handler waits on the client for long.
    if (srv->shutting.load() && what != Deadline::kBudget && phase.load() != Phase::kHandling) {
      at = std::min(at, Clock::now() + kShutdownGrace);
    }
    deadline = at;
    deadline_kind = what;
    if (at == Clock::time_point::max() || (timer_pending && timer_at <= at)) return;
    timer_at = at;
    timer_pending = true;
    uint64_t gen = ++timer_gen;
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this(), gen](error_code) {
      if (gen != self->timer_gen) return;  // replaced by an earlier one
      self->timer_pending = false;
      if (self->finished || self->deadline == Clock::time_point::max()) return;
      if (Clock::now() < self->deadline) {
        self->ArmAt(self->deadline, self->deadline_kind);
        return;
      }
      self->deadline = Clock::time_point::max();
      self->OnDeadline(self->deadline_kind);
    });
  }
  void Arm(std::chrono::milliseconds limit, Deadline what = Deadline::kClose) {
    ArmAt(limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max(), what);
  }
  void Disarm() { deadline = Clock::time_point::max(); }
  void OnDeadline(Deadline what) {
    // A deadline set at the shutdown for a handler's write that has ended since:
    // the handler itself is let finish.
    if (handler_running && phase.load() == Phase::kHandling) return;
    if (what == Deadline::kBudget) {
      Reject(503);
      return;
    }
    if (what == Deadline::kDrain) {
      if (phase.load() != Phase::kIdle) return;
      const auto now = Clock::now();
      const size_t n = Unsent();
      if (now < idle_deadline) {
        if (n == 0) return ArmAt(idle_deadline, Deadline::kClose);
        if (n < unsent) {  // the client reads, if slowly
          unsent = n;
          return ArmAt(std::min(now + srv->opts.write_timeout, idle_deadline), Deadline::kDrain);
        }
      }
      // The client has taken nothing of its answer for the write time-out.
    }
    // A read or write that took too long: the socket's pending operation fails
    // and its completion ends the connection.
    CloseSocket();
    if (phase.load() == Phase::kBudgetWait) Finish();
  }

  // Bytes of answers written to the socket that the client has not taken yet.
  size_t Unsent() {
    int n = 0;
    return ::ioctl(Sock().native_handle(), TIOCOUTQ, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
  }

  size_t Available() {
    error_code ec;
    size_t n = Sock().available(ec);
    return ec ? 0 : n;
  }

  void Begin();
  void OnHandshake(error_code ec);
  void ReadNext();
  void StartRead();
  void StartWatch();
  void OnWatch(error_code ec);
  void OnRead(error_code ec, size_t n);
  void OnFirstByte();
  void OnHead(error_code ec);
  void Reserve();
  void ContinueBody();
  void ReadBody();
  void OnBodyPart(error_code ec);
  void Dispatch();
  void RunHandler(std::shared_ptr<Request> req, CancelFunc cancel, uint64_t held);
  void AfterHandler(std::string tail, bool ok, bool close_after);
  void AfterWrite(error_code ec);
  void Reject(int code);
  void Drain();
  void OnShutdown();
  void Finish();
  // From a handler thread: writes data through the strand, bounded by ctx and the
  // write deadline; false when the connection failed.
  bool BlockingWrite(std::string data, const Context& ctx);
  // From a handler thread, plain TCP only: sends what the socket takes at once,
  // without a trip through the strand (no strand write runs while a handler does);
  // data keeps what is left. False when the connection failed.
  bool DirectSend(std::string_view& data);
};

void BodyBudget::Release(uint64_t n) {
  if (total_ == 0 || n == 0) return;
  std::vector<std::shared_ptr<Conn>> wake;
  {
    std::lock_guard lk(mu_);
    used_ -= std::min(used_, n);
    for (auto& w : waiters_) {
      if (auto p = w.lock()) wake.push_back(std::move(p));
    }
  }
  for (auto& c : wake) {
    asio::post(c->ex, [c] {
      if (!c->finished && c->phase.load() == Phase::kBudgetWait) c->Reserve();
    });
  }
}

namespace {

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Conn& c, const Request& req, bool keep_alive)
      : c_(c), ctx_(req.ctx), head_(req.method == "HEAD"), http10_(req.proto == "HTTP/1.0"), keep_alive_(keep_alive) {}

  Header& Headers() override { return header_; }

  void WriteHeader(int status) override {
    if (wrote_header_) {
      c_.srv->Log("http: superfluous response.WriteHeader call");
      return;
    }
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    wrote_header_ = true;
  }

  errors::Result<size_t> Write(std::string_view data) override {
    if (!wrote_header_) WriteHeader(200);
    if (failed_) return errors::Fail(errors::Error::New("http: connection has been hijacked or closed"));
    if (!BodyAllowed()) {
      return errors::Fail(errors::Error::New("http: request method or response status code does not allow body"));
    }
    if (head_) return data.size();
    written_ += data.size();
    if (!sent_) {
      buffered_.append(data);
      if (buffered_.size() >= kBufferLimit) {
        if (!SendHeader(false)) return Fail();
        std::string chunk = std::move(buffered_);
        buffered_.clear();
        if (!SendBody(chunk)) return Fail();
      }
      return data.size();
    }
    if (!SendBody(data)) return Fail();
    return data.size();
  }

  // After the handler returned: what is still to be sent, which the connection
  // writes without holding the handler thread.
  std::string Finish() {
    finishing_ = true;
    if (failed_) return {};
    if (!wrote_header_) WriteHeader(200);
    if (!sent_) {
      SendHeader(true);
      if (!buffered_.empty()) SendBody(buffered_);
    } else if (chunked_) {
      Send("0\r\n\r\n");
    }
    if (declared_length_ >= 0 && static_cast<int64_t>(written_) != declared_length_) close_after_ = true;
    return std::move(tail_);
  }

  bool Failed() const { return failed_; }
  bool CloseAfter() const { return close_after_ || failed_ || !keep_alive_; }

 private:
  static constexpr size_t kBufferLimit = 32 * 1024;

  bool BodyAllowed() const { return !(status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200)); }

  errors::Result<size_t> Fail() {
    return errors::Fail(errors::Error::New("write tcp " + c_.remote + ": broken pipe"));
  }

  bool Send(std::string data) {
    if (finishing_) {
      tail_ += data;
      return true;
    }
    if (!c_.BlockingWrite(std::move(data), ctx_)) {
      failed_ = true;
      return false;
    }
    return true;
  }

  bool SendHeader(bool complete) {
    sent_ = true;
    // A shutdown still answers requests that have arrived on this connection:
    // the answer keeps the connection open only while more of them wait.
    if (c_.srv->shutting.load() && !c_.MoreArrived()) keep_alive_ = false;
    std::string cl = header_.Get("Content-Length");
    if (!cl.empty()) {
      try {
        declared_length_ = std::stoll(cl);
      } catch (...) {
        header_.Del("Content-Length");
        declared_length_ = -1;
      }
    }
    if (!BodyAllowed()) {
      header_.Del("Content-Length");
      header_.Del("Transfer-Encoding");
    } else if (complete) {
      if (declared_length_ < 0 && !head_) header_.Set("Content-Length", std::to_string(buffered_.size()));
    } else if (declared_length_ < 0) {
      if (http10_) {
        close_after_ = true;
      } else {
        header_.Set("Transfer-Encoding", "chunked");
        chunked_ = true;
      }
    }
    if (!header_.Has("Date")) header_.Set("Date", HttpDate());
    if (BodyAllowed() && !header_.Has("Content-Type") && !buffered_.empty()) {
      header_.Set("Content-Type", SniffContentType(buffered_));
    }
    std::string conn_hdr = header_.Get("Connection");
    if (strings::EqualFold(conn_hdr, "close")) close_after_ = true;
    if (!keep_alive_ || close_after_) {
      header_.Set("Connection", "close");
    } else if (http10_) {
      header_.Set("Connection", "keep-alive");
    }
    std::string o = (http10_ ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(status_) + " " +
                    std::string(StatusText(status_)) + "\r\n";
    for (const auto& [k, v] : header_.Entries()) {
      o += k;
      o += ": ";
      o += SanitizeHeaderValue(v);
      o += "\r\n";
    }
    o += "\r\n";
    if (complete && !head_ && BodyAllowed()) {
      o += buffered_;
      buffered_.clear();
    }
    return Send(std::move(o));
  }

  bool SendBody(std::string_view data) {
    if (data.empty()) return true;
    std::string o;
    if (chunked_) {
      char hex[32];
      std::snprintf(hex, sizeof hex, "%zx\r\n", data.size());
      o = hex;
      o.append(data);
      o += "\r\n";
    } else {
      o.assign(data);
    }
    return Send(std::move(o));
  }

  Conn& c_;
  Context ctx_;
  Header header_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool sent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool close_after_ = false;
  bool finishing_ = false;
  bool head_;
  bool http10_;
  bool keep_alive_;
  int64_t declared_length_ = -1;
  size_t written_ = 0;
  std::string buffered_;
  std::string tail_;
};

// Largest share of the budget a chunked body takes at a time.
constexpr uint64_t kChunkedStep = 64 * 1024;
// A connection whose buffer grew past this for one request gives the memory back.
constexpr size_t kKeepBuffer = 64 * 1024;
// The TLS 1.2 suites a listener offers: ECDHE key exchange with AES-GCM or
// ChaCha20-Poly1305, for ECDSA and RSA certificates.
constexpr const char* kTLS12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// Descriptors left to the rest of the process when the connection limit is fitted
// to the process's descriptor limit.
constexpr size_t kFileReserve = 128;
// How long a rejected request's remaining bytes are read and dropped, so that the
// client sees the answer instead of a reset.
constexpr auto kLinger = std::chrono::seconds(1);

bool PeerLeft(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

}  // namespace

// Everything below runs on the connection's strand unless it says otherwise.

void Conn::Begin() {
  if (!tls) {
    ReadNext();
    return;
  }
  SetPhase(Phase::kHandshake);
  auto& o = srv->opts;
  auto limit = o.read_header_timeout.count() > 0 ? o.read_header_timeout
               : o.read_timeout.count() > 0      ? o.read_timeout
                                                 : std::chrono::milliseconds(30000);
  Arm(limit);
  tls->async_handshake(asio::ssl::stream_base::server,
                       [self = shared_from_this()](error_code ec) { self->OnHandshake(ec); });
}

void Conn::OnHandshake(error_code ec) {
  if (finished) return;
  Disarm();
  if (ec) {
    if (ec != asio::error::eof && ec != asio::ssl::error::stream_truncated && ec != asio::error::operation_aborted &&
        !evicted.load()) {
      // One kind per client address and failure; the limiter is the server's, so
      // it only writes while the server stands.
      const std::string host = remote.substr(0, remote.rfind(':'));
      std::string line = "http: TLS handshake error from " + remote + ": " + ec.message();
      Server::Impl* s = srv.get();
      auto emit = [s, host, line](uint64_t n, logging::RepeatLimiter::Clock::duration over) {
        if (n == 0) return s->Log(line);
        const auto d = std::chrono::duration_cast<format::Duration>(over);
        s->Log(line + Sprintf(" (repeated %d times from %s in %s)", n, host, format::DurationString(d)));
      };
      s->handshake_errors.Report(host + " " + ec.message(), std::move(emit));
    }
    Finish();
    return;
  }
  if (X509* peer = SSL_get0_peer_certificate(tls->native_handle())) {
    char cn[256] = {0};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn) > 0) peer_cn = cn;
  }
  ReadNext();
}

void Conn::ReadNext() {
  if (finished) return;
  if (peer_gone) {
    Finish();
    return;
  }
  SetPhase(Phase::kIdle);
  if (buf.size() > 0) {
    OnFirstByte();
    return;
  }
  if (srv->shutting.load() && !reading && Available() == 0) {
    // Nothing has arrived: nothing to answer.
    Finish();
    return;
  }
  const auto now = Clock::now();
  idle_deadline = srv->opts.idle_timeout.count() > 0 ? now + srv->opts.idle_timeout : Clock::time_point::max();
  // The last answer may sit in the socket's send queue, unread by the client: the
  // write is not over until the client takes it, and it must make progress within
  // the write time-out like any other write.
  unsent = srv->opts.write_timeout.count() > 0 ? Unsent() : 0;
  if (unsent > 0) {
    ArmAt(std::min(now + srv->opts.write_timeout, idle_deadline), Deadline::kDrain);
  } else {
    ArmAt(idle_deadline, Deadline::kClose);
  }
  if (!reading) StartRead();
}

void Conn::StartRead() {
  reading = true;
  WithStream([&](auto& s) {
    s.async_read_some(buf.prepare(1024),
                      [self = shared_from_this()](error_code ec, size_t n) { self->OnRead(ec, n); });
  });
}

// The watch kept while a request is handled: it waits for the socket to become
// readable without taking anything from it, so that bytes of a next request stay
// where the shutdown's checks (Available, MoreArrived) see them.
void Conn::StartWatch() {
  watching = true;
  Sock().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) { self->OnWatch(ec); });
}

void Conn::OnWatch(error_code ec) {
  watching = false;
  if (finished || ec == asio::error::operation_aborted) return;
  const Phase p = phase.load();
  if (p != Phase::kHandling && p != Phase::kWriting) return;
  bool gone = static_cast<bool>(ec);
  if (!gone) {
    char c;
    ssize_t n = ::recv(Sock().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return StartWatch();
    gone = n <= 0;  // an orderly close or an error; bytes are the client's next request
  }
  if (gone) {
    peer_gone = true;
    std::lock_guard lk(srv->mu);
    if (cancel_request) cancel_request();
  }
}

void Conn::OnRead(error_code ec, size_t n) {
  reading = false;
  if (!ec) buf.commit(n);
  if (finished) return;
  if (ec == asio::error::operation_aborted && srv->shutting.load() && Sock().is_open()) {
    // Shutdown stopped the wait for a next request: read what has arrived, if anything.
    if (Available() > 0) {
      StartRead();
    } else {
      Finish();
    }
    return;
  }
  if (ec) {
    Finish();
    return;
  }
  OnFirstByte();
}

void Conn::OnFirstByte() {
  auto& o = srv->opts;
  SetPhase(Phase::kReading);
  auto now = Clock::now();
  req_deadline = o.read_timeout.count() > 0 ? now + o.read_timeout : Clock::time_point::max();
  auto head_deadline = o.read_header_timeout.count() > 0 ? now + o.read_header_timeout : Clock::time_point::max();
  ArmAt(std::min(req_deadline, head_deadline), Deadline::kClose);
  parser = std::make_shared<bhttp::request_parser<bhttp::string_body>>();
  parser->header_limit(o.max_header_bytes);
  if (o.max_body_bytes) {
    parser->body_limit(o.max_body_bytes);
  } else {
    parser->body_limit(boost::none);
  }
  WithStream([&](auto& s) {
    bhttp::async_read_header(s, buf, *parser,
                             [self = shared_from_this(), p = parser](error_code ec, size_t) { self->OnHead(ec); });
  });
}

void Conn::OnHead(error_code ec) {
  if (finished) return;
  if (ec) {
    if (ec == bhttp::error::header_limit) return Reject(431);
    if (ec == bhttp::error::body_limit) return Reject(413);
    if (PeerLeft(ec)) return Finish();
    return Reject(400);
  }
  ArmAt(req_deadline, Deadline::kClose);
  auto& h = parser->get();
  // The framing must leave no room for another reading: a proxy in front that took
  // another length than ours would pass a second request inside this one's body.
  // The only transfer coding spoken is chunked, alone (the parser reads any other
  // as no body at all); an HTTP/1.1 request names its host exactly once.
  if (h.count(bhttp::field::transfer_encoding) > 0) {
    auto te = h[bhttp::field::transfer_encoding];
    if (h.count(bhttp::field::transfer_encoding) != 1 ||
        !strings::EqualFold(std::string_view(te.data(), te.size()), "chunked")) {
      return Reject(501);
    }
  }
  if (h.version() >= 11 && h.count(bhttp::field::host) != 1) return Reject(400);
  auto expect = h[bhttp::field::expect];
  expect_continue = !parser->is_done() &&
                    strings::EqualFold(std::string_view(expect.data(), expect.size()), "100-continue");
  chunked = parser->chunked();
  if (parser->is_done()) {
    want = 0;
  } else if (auto len = parser->content_length()) {
    want = *len;
  } else {
    uint64_t max = srv->opts.max_body_bytes;
    want = max ? std::min(max, kChunkedStep) : kChunkedStep;
  }
  Reserve();
}

void Conn::Reserve() {
  bool got = want == 0 || srv->budget.TryReserve(want);
  if (!got) {
    if (phase.load() == Phase::kBudgetWait) return;  // still waiting
    if (reserved + want > srv->budget.Total() || srv->opts.body_budget_wait.count() <= 0) {
      Reject(503);
      return;
    }
    // Wait for others to give memory back; whoever does wakes us (Release).
    SetPhase(Phase::kBudgetWait, false);
    budget_deadline = std::min(Clock::now() + srv->opts.body_budget_wait, req_deadline);
    ArmAt(budget_deadline, Deadline::kBudget);
    srv->budget.AddWaiter(shared_from_this());
    // Room may have come free between the attempt and joining the waiters.
    if (!srv->budget.TryReserve(want)) return;
  }
  if (phase.load() == Phase::kBudgetWait) {
    srv->budget.RemoveWaiter(this);
    SetPhase(Phase::kReading, false);
    ArmAt(req_deadline, Deadline::kClose);
  }
  reserved += want;
  want = 0;
  ContinueBody();
}

void Conn::ContinueBody() {
  if (expect_continue) {
    expect_continue = false;
    out = "HTTP/1.1 100 Continue\r\n\r\n";
    WithStream([&](auto& s) {
      asio::async_write(s, asio::buffer(out), [self = shared_from_this()](error_code ec, size_t) {
        if (self->finished) return;
        if (ec) return self->Finish();
        self->ReadBody();
      });
    });
    return;
  }
  ReadBody();
}

void Conn::ReadBody() {
  if (parser->is_done()) {
    OnBodyPart({});
    return;
  }
  WithStream([&](auto& s) {
    if (chunked) {
      bhttp::async_read_some(s, buf, *parser, [self = shared_from_this(), p = parser](error_code ec, size_t) {
        self->OnBodyPart(ec);
      });
    } else {
      bhttp::async_read(s, buf, *parser, [self = shared_from_this(), p = parser](error_code ec, size_t) {
        self->OnBodyPart(ec);
      });
    }
  });
}

void Conn::OnBodyPart(error_code ec) {
  if (finished) return;
  if (ec) {
    if (ec == bhttp::error::body_limit) return Reject(413);
    if (PeerLeft(ec)) return Finish();
    return Reject(400);
  }
  if (!parser->is_done()) {
    // A chunked body takes the budget a step at a time as it grows.
    if (parser->get().body().size() + kChunkedStep > reserved) {
      if (!srv->budget.TryReserve(kChunkedStep)) return Reject(503);
      reserved += kChunkedStep;
    }
    ReadBody();
    return;
  }
  Disarm();
  Dispatch();
}

void Conn::Dispatch() {
  auto msg = parser->release();
  parser.reset();
  buffered_after.store(buf.size());
  keep_alive = msg.keep_alive() && (!srv->shutting.load() || buf.size() > 0 || Available() > 0);

  auto req = std::make_shared<Request>();
  req->method = std::string(msg.method_string());
  req->request_uri = std::string(msg.target());
  req->proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req->tls = tls.has_value();
  req->remote_addr = remote;
  req->tls_peer_common_name = peer_cn;
  if (req->request_uri == "*") {
    req->url.path = "*";
  } else {
    auto u = URL::ParseRequestURI(req->request_uri);
    if (!u) return Reject(400);
    req->url = std::move(*u);
  }
  for (const auto& f : msg) {
    if (f.name() == bhttp::field::host) {
      req->host = std::string(f.value());
      continue;
    }
    req->header.Add(std::string(f.name_string()), std::string(f.value()));
  }
  if (req->host.empty() && !req->url.host.empty()) req->host = req->url.host;
  if (msg.chunked()) {
    req->content_length = -1;
  } else if (msg.has_content_length()) {
    req->content_length = static_cast<int64_t>(msg.body().size());
  } else {
    req->content_length = 0;
  }
  req->body = std::move(msg.body());

  auto [ctx, cancel] = context::WithCancel(srv->opts.base_context);
  req->ctx = ctx;
  {
    std::lock_guard lk(srv->mu);
    cancel_request = cancel;
    if (srv->closed.load()) cancel();
  }
  SetPhase(Phase::kHandling);
  handler_running = true;
  // Watch for the client leaving while the handler runs; whatever arrives is the
  // start of the next request and stays in the socket. Bytes of a pipelined
  // request already buffered make the watch pointless, so it is skipped then.
  if (buf.size() == 0 && !reading && !watching) StartWatch();
  uint64_t held = std::exchange(reserved, 0);
  srv->pool.Submit(Context::Background(), "http handler", [self = shared_from_this(), req = std::move(req), cancel = cancel, held](const Context&) mutable {
    self->RunHandler(std::move(req), std::move(cancel), held);
  });
}

// On a handler thread.
void Conn::RunHandler(std::shared_ptr<Request> req, CancelFunc cancel, uint64_t held) {
  ConnWriter w(*this, *req, keep_alive);
  bool ok = true;
  try {
    if (srv->opts.handler) {
      srv->opts.handler(w, *req);
    } else {
      Error(w, "404 page not found", 404);
    }
  } catch (const std::exception& e) {
    srv->Log("http: panic serving " + remote + ": " + e.what());
    ok = false;
  } catch (...) {
    srv->Log("http: panic serving " + remote + ": unknown exception");
    ok = false;
  }
  std::string tail;
  if (ok) tail = w.Finish();
  bool close_after = w.CloseAfter();
  ok = ok && !w.Failed();
  // The body's memory goes back before its share of the budget does.
  req.reset();
  srv->budget.Release(held);
  {
    std::lock_guard lk(srv->mu);
    cancel_request = nullptr;
  }
  cancel();
  if (ok && !tail.empty()) {
    // The answer goes out from here when the socket takes it; the strand only
    // writes what is left.
    std::string_view rest(tail);
    ok = DirectSend(rest);
    tail.erase(0, tail.size() - rest.size());
  }
  asio::post(ex, [self = shared_from_this(), tail = std::move(tail), ok, close_after]() mutable {
    self->AfterHandler(std::move(tail), ok, close_after);
  });
}

void Conn::AfterHandler(std::string tail, bool ok, bool close_after) {
  handler_running = false;
  if (finished) {
    Finish();  // the connection was closed while the handler ran: now it can go
    return;
  }
  if (!ok) return Finish();
  if (close_after) keep_alive = false;
  if (tail.empty()) return AfterWrite({});
  SetPhase(Phase::kWriting);
  Arm(srv->opts.write_timeout);
  out = std::move(tail);
  WithStream([&](auto& s) {
    asio::async_write(s, asio::buffer(out),
                      [self = shared_from_this()](error_code ec, size_t) { self->AfterWrite(ec); });
  });
}

void Conn::AfterWrite(error_code ec) {
  if (finished) return;
  Disarm();
  std::string().swap(out);
  // In a shutdown the connection goes on only for requests that have arrived.
  if (ec || !keep_alive || (srv->shutting.load() && buf.size() == 0 && Available() == 0)) {
    Finish();
    return;
  }
  if (buf.capacity() > kKeepBuffer && buf.size() <= kKeepBuffer) buf.shrink_to_fit();
  ReadNext();
}

void Conn::Reject(int code) {
  if (phase.load() == Phase::kBudgetWait) srv->budget.RemoveWaiter(this);
  srv->budget.Release(std::exchange(reserved, 0));
  want = 0;
  parser.reset();
  keep_alive = false;
  SetPhase(Phase::kWriting);
  Arm(srv->opts.write_timeout.count() > 0 ? srv->opts.write_timeout : std::chrono::milliseconds(5000));
  std::string text = std::to_string(code) + " " + std::string(StatusText(code));
  out = "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
  WithStream([&](auto& s) {
    asio::async_write(s, asio::buffer(out), [self = shared_from_this()](error_code ec, size_t) {
      if (self->finished) return;
      if (ec || self->tls) return self->Finish();
      // Stop sending and drop what the client still sends for a moment, so that it
      // reads the answer instead of meeting a reset.
      error_code ignored;
      self->socket.shutdown(tcp::socket::shutdown_send, ignored);
      self->buf.clear();
      self->buf.shrink_to_fit();
      self->Arm(std::chrono::duration_cast<std::chrono::milliseconds>(kLinger));
      self->Drain();
    });
  });
}

void Conn::Drain() {
  buf.consume(buf.size());
  socket.async_read_some(buf.prepare(16 * 1024), [self = shared_from_this()](error_code ec, size_t) {
    if (self->finished) return;
    if (ec) return self->Finish();
    self->Drain();
  });
}

void Conn::OnShutdown() {
  if (finished) return;
  // A connection waiting for its next request: stop the wait; the read's completion
  // decides whether anything arrived (then it is answered) or not (then it closes).
  const Phase p = phase.load();
  if (p == Phase::kIdle && reading) {
    error_code ec;
    Sock().cancel(ec);
    return;
  }
  // Any other wait on the client (a handshake, a request that has arrived in part,
  // a body waiting for budget, an answer the client does not take, a handler's
  // write) gets the grace at most; a handler that is not writing runs on.
  if (p == Phase::kBudgetWait) {
    budget_deadline = std::min(budget_deadline, Clock::now() + kShutdownGrace);
    ArmAt(budget_deadline, Deadline::kBudget);
  } else if (p != Phase::kHandling && p != Phase::kClosed) {
    ArmAt(deadline, Deadline::kClose);
  }
}

void Conn::Finish() {
  if (!finished) {
    finished = true;
    closing = true;
    SetPhase(Phase::kClosed);
    Disarm();
    timer.cancel();
    CloseSocket();
    srv->budget.RemoveWaiter(this);
    srv->budget.Release(std::exchange(reserved, 0));
    parser.reset();
  }
  // A handler still running keeps the connection counted until it returns.
  if (!handler_running) srv->OnConnEnded(shared_from_this());
}

bool Conn::DirectSend(std::string_view& data) {
  if (tls) return true;
  std::lock_guard lk(sock_mu);
  if (closing.load() || !socket.is_open()) return false;
  int fd = socket.native_handle();
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  return true;
}

bool Conn::BlockingWrite(std::string data, const Context& ctx) {
  if (ctx.Done()) return false;
  if (!tls) {
    std::string_view rest(data);
    if (!DirectSend(rest)) return false;
    if (rest.empty()) return true;
    data.erase(0, data.size() - rest.size());
  }
  auto holder = std::make_shared<std::string>(std::move(data));
  auto limit = srv->opts.write_timeout.count() > 0 ? Clock::now() + srv->opts.write_timeout : Clock::time_point{};
  if (srv->shutting.load()) {
    const auto by = Clock::now() + kShutdownGrace;
    limit = limit == Clock::time_point{} ? by : std::min(limit, by);
  }
  auto r = runtime::Await(
      ex, ctx,
      [this, holder](auto done) {
        if (finished) {
          done(asio::error::bad_descriptor, 0);
          return;
        }
        // A handler stuck on a client that does not read is as much a candidate
        // for closing as a connection that sends slowly.
        SetPhase(Phase::kWriting);
        WithStream([&](auto& s) {
          asio::async_write(s, asio::buffer(*holder), [this, done = std::move(done)](error_code ec, size_t n) {
            if (!finished) SetPhase(Phase::kHandling);
            done(ec, n);
          });
        });
      },
      [this] { CloseSocket(); }, limit);
  return !r.ec && !r.ctx_ended && !r.timed_out;
}

void Server::Impl::Accept() {
  // On the acceptor's strand.
  if (closed.load() || shutting.load() || !acceptor.is_open()) return;
  acceptor.async_accept(asio::make_strand(io), [self = shared_from_this()](error_code ec, tcp::socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
        // Out of descriptors: make room by closing the connection waiting longest
        // (its close is queued before the next attempt).
        bool evicted = false;
        {
          std::lock_guard lk(self->mu);
          evicted = self->EvictLocked(nullptr);
        }
        if (evicted) {
          asio::post(self->astrand, [self] { self->Accept(); });
          return;
        }
      }
      auto t = std::make_shared<asio::steady_timer>(self->astrand, std::chrono::milliseconds(10));
      t->async_wait([self, t](error_code) { self->Accept(); });
      return;
    }
    self->OnAccepted(std::move(sock));
    self->Accept();
  });
}

void Server::Impl::OnAccepted(tcp::socket sock) {
  if (closed.load()) {
    error_code ignored;
    sock.close(ignored);
    return;
  }
  error_code ignored;
  auto ep = sock.remote_endpoint(ignored);
  sock.set_option(tcp::no_delay(true), ignored);
  auto c = std::make_shared<Conn>(shared_from_this(), std::move(sock));
  c->remote = EndpointText(ep);
  {
    std::lock_guard lk(mu);
    conns.push_back(c);
    if (max_connections && !shutting.load() && conns.size() > max_connections) {
      size_t live = 0;
      for (auto& x : conns) live += x->evicted.load() ? 0 : 1;
      if (live > max_connections && !EvictLocked(c.get())) {
        // Every other connection has a request in its handler: refuse this one.
        c->evicted = true;
        asio::post(c->ex, [c] { c->Finish(); });
        return;
      }
    }
  }
  asio::post(c->ex, [c] { c->Begin(); });
}

bool Server::Impl::EvictLocked(const Conn* except) {
  Conn* victim = nullptr;
  int64_t oldest = 0;
  for (auto& c : conns) {
    if (c.get() == except || c->evicted.load()) continue;
    Phase p = c->phase.load();
    if (p == Phase::kHandling || p == Phase::kClosed) continue;
    int64_t s = c->since.load();
    if (!victim || s < oldest) {
      victim = c.get();
      oldest = s;
    }
  }
  if (!victim) return false;
  victim->evicted = true;
  victim->closing = true;
  asio::post(victim->ex, [c = victim->shared_from_this()] { c->Finish(); });
  return true;
}

void Server::Impl::OnConnEnded(const std::shared_ptr<Conn>& c) {
  std::lock_guard lk(mu);
  conns.remove(c);
  cv.notify_all();
  // Each connection holds tens of KiB (a TLS one far more while it shakes
  // hands); once a burst of them has ended and things are quiet again, their
  // memory goes back to the system. The wait starts again with every end, so
  // the release comes once, after the last connection of the burst and the
  // handlers that held it have let go.
  if (++ended_since_release >= kReleaseAfterEnded) {
    release_timer.expires_after(kReleaseQuiet);
    release_timer.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
      auto self = w.lock();
      if (ec || !self) return;
      {
        std::lock_guard lk(self->mu);
        self->ended_since_release = 0;
      }
      memory::ReleaseFreeMemory();
    });
  }
}

void Server::Impl::OnAcceptorStrand(std::function<void()> fn) {
  if (!listening) return;
  std::promise<void> done;
  asio::post(astrand, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

void Server::Impl::StopAccepting(bool drain) {
  OnAcceptorStrand([this, drain] {
    if (!acceptor.is_open()) return;
    if (drain) {
      // Clients already in the listen queue sent their requests expecting an
      // answer; take them in before the listener goes.
      error_code ec;
      acceptor.non_blocking(true, ec);
      for (int i = 0; i < 4096 && !ec; i++) {
        tcp::socket sock(asio::make_strand(io));
        acceptor.accept(sock, ec);
        if (!ec) OnAccepted(std::move(sock));
      }
    }
    error_code ignored;
    acceptor.close(ignored);
  });
}

Server::Server(ServerOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

Server::~Server() {
  Close();
  auto& s = *impl_;
  {
    std::unique_lock lk(s.mu);
    s.cv.wait(lk, [&] { return s.conns.empty(); });
  }
  s.pool.Drain();
  s.OnAcceptorStrand([&s] {
    error_code ec;
    s.acceptor.close(ec);
  });
}

errors::Result<void> Server::Listen() {
  auto& s = *impl_;
  if (s.listening) return errors::Ok();
  auto fail = [&](std::string what) {
    return errors::Fail(errors::Error::New("listen tcp " + s.opts.addr + ": " + what));
  };
  if (!s.opts.cert_file.empty() || !s.opts.key_file.empty()) {
    s.ssl_ctx.emplace(asio::ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(s.ssl_ctx->native_handle(), TLS1_2_VERSION);
    // TLS 1.2 with forward secrecy and authenticated encryption only: the CBC
    // suites that OpenSSL still offers by default are open to padding-oracle
    // timing attacks. TLS 1.3 keeps its own (all AEAD) suites.
    SSL_CTX_set_cipher_list(s.ssl_ctx->native_handle(), kTLS12Suites);
    if (SSL_CTX_use_certificate_chain_file(s.ssl_ctx->native_handle(), s.opts.cert_file.c_str()) != 1) {
      ERR_clear_error();
      return errors::Fail(errors::Error::New("open " + s.opts.cert_file + ": failed to load certificate"));
    }
    if (SSL_CTX_use_PrivateKey_file(s.ssl_ctx->native_handle(), s.opts.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      ERR_clear_error();
      return errors::Fail(errors::Error::New("open " + s.opts.key_file + ": failed to load private key"));
    }
    if (!s.opts.client_ca_file.empty()) {
      if (SSL_CTX_load_verify_locations(s.ssl_ctx->native_handle(), s.opts.client_ca_file.c_str(), nullptr) != 1) {
        ERR_clear_error();
        return errors::Fail(errors::Error::New("open " + s.opts.client_ca_file + ": failed to load client CA"));
      }
      int mode = SSL_VERIFY_PEER;
      if (s.opts.require_client_cert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      SSL_CTX_set_verify(s.ssl_ctx->native_handle(), mode, nullptr);
    }
  }
  std::string host, port;
  std::string_view a = s.opts.addr;
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  host = std::string(a.substr(0, colon));
  port = std::string(a.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long pnum = 0;
  try {
    size_t used = 0;
    pnum = std::stoul(port.empty() ? std::string("0") : port, &used);
    if (used != (port.empty() ? 1 : port.size()) || pnum > 65535) return fail("invalid port");
  } catch (...) {
    return fail("invalid port");
  }
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(pnum));
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (ec) {
      // A name to listen on: resolved once, here (Listen is a blocking call).
      auto found = lookup::Resolve(Context::Background(), host, port);
      if (!found || found->empty()) return fail("lookup " + host + ": no such host");
      std::memcpy(ep.data(), &found->front().storage, found->front().length);
      ep.resize(found->front().length);
      ep.port(static_cast<unsigned short>(pnum));
    } else {
      ep = tcp::endpoint(addr, static_cast<unsigned short>(pnum));
    }
  }
  // The acceptor is not in use by the runtime before Listen succeeds.
  auto open = [&](const tcp::endpoint& e) -> error_code {
    error_code err;
    s.acceptor.open(e.protocol(), err);
    if (err) return err;
    s.acceptor.set_option(tcp::acceptor::reuse_address(true), err);
    if (e.address().is_v6()) s.acceptor.set_option(asio::ip::v6_only(false), err);
    s.acceptor.bind(e, err);
    if (err) {
      error_code ignored;
      s.acceptor.close(ignored);
      return err;
    }
    s.acceptor.listen(asio::socket_base::max_listen_connections, err);
    return err;
  };
  ec = open(ep);
  if (ec && host.empty()) {
    // No IPv6 on this host: all IPv4 interfaces instead.
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(pnum));
    ec = open(ep);
  }
  if (ec) {
    std::string msg = ec.message();
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    return fail("bind: " + msg);
  }
  s.addr = EndpointText(s.acceptor.local_endpoint());
  s.max_connections = s.opts.max_connections;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur > 2 * kFileReserve) {
    size_t fit = static_cast<size_t>(rl.rlim_cur) - kFileReserve;
    if (s.max_connections == 0 || s.max_connections > fit) s.max_connections = fit;
  }
  s.listening = true;
  return errors::Ok();
}

errors::Result<void> Server::Start() {
  auto& s = *impl_;
  if (s.closed.load() || s.shutting.load()) return errors::Fail(ErrServerClosed());
  if (auto r = Listen(); !r) return r;
  if (s.started) return errors::Ok();
  s.started = true;
  asio::post(s.astrand, [self = impl_] { self->Accept(); });
  return errors::Ok();
}

errors::Result<void> Server::Serve() {
  if (auto r = Start(); !r) return r;
  auto& s = *impl_;
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return s.closed.load() || s.shutting.load(); });
  return errors::Fail(ErrServerClosed());
}

std::string Server::Addr() const { return impl_->addr; }

errors::Result<void> Server::Shutdown(const Context& ctx) {
  auto& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    s.shutting = true;
    s.cv.notify_all();
  }
  s.StopAccepting(true);
  {
    std::lock_guard lk(s.mu);
    for (auto& c : s.conns) asio::post(c->ex, [c] { c->OnShutdown(); });
  }
  auto reg = ctx.OnCancel([&s] {
    std::lock_guard lk(s.mu);
    s.cv.notify_all();
  });
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return s.conns.empty() || ctx.Done(); });
  if (!s.conns.empty()) {
    lk.unlock();
    Close();
    return errors::Fail(ctx.Err());
  }
  lk.unlock();
  s.handshake_errors.Flush();
  return errors::Ok();
}

void Server::Close() {
  auto& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    s.closed = true;
    s.cv.notify_all();
  }
  s.StopAccepting(false);
  std::unique_lock lk(s.mu);
  for (auto& c : s.conns) {
    // Close first: whatever a handler writes after waking up from the cancellation
    // meets a closed connection.
    c->closing = true;
    asio::post(c->ex, [c] { c->Finish(); });
    if (c->cancel_request) c->cancel_request();
  }
  lk.unlock();
  s.handshake_errors.Flush();
}

}  // namespace vexo::http
