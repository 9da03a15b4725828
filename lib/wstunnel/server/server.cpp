#include "lib/wstunnel/server/server.h"

#include <exception>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "lib/platform/backoff/backoff.h"
#include "lib/platform/format/format.h"
#include "lib/platform/http/http.h"
#include "lib/platform/logging/repeat.h"
#include "lib/platform/runtime/asio_runtime.h"
#include "lib/platform/runtime/await.h"
#include "lib/platform/websocket/websocket.h"
#include "lib/wstunnel/request/request.h"
#include "lib/wstunnel/response/response.h"

namespace vexo::wstunnel_server {

namespace {
constexpr uint64_t kMaxMessageBytes = 16u << 20;
constexpr int kDefaultWorkers = 8;
constexpr Clock::duration kDefaultBackupTimeout = 5s;
constexpr size_t kDefaultMemoryBudget = 32u << 20;
// Workers of the lane for requests answered from memory (FromMemory).
constexpr int kMemoryWorkers = 2;
// Answer bytes queued on a connection beyond which a handler's write waits for the
// network (a handler on the I/O runtime never waits).
constexpr size_t kMaxQueuedAnswerBytes = 4u << 20;
// Longest wait for the cloud's answering close frame when the tunnel is closed.
constexpr Clock::duration kCloseWait = 2s;

Error ClosedLink() { return Error::New("websocket has closed response cannot be forwarded"); }

}  // namespace

namespace asio = boost::asio;

// The memory budget of request frames held by the server (see RequestMemoryBudget).
class Server::Budget {
 public:
  explicit Budget(size_t limit) : limit_(limit) {}
  // Takes n bytes, or keeps onFree (called once, when bytes are next given back)
  // and returns false.
  bool Admit(size_t n, const std::function<void()>& onFree) {
    std::lock_guard l(mu_);
    if (held_ == 0 || held_ + n <= limit_) {
      held_ += n;
      return true;
    }
    if (onFree) waiters_.push_back(onFree);
    return false;
  }
  void Release(size_t n) {
    std::vector<std::function<void()>> tell;
    {
      std::lock_guard l(mu_);
      held_ -= std::min(n, held_);
      tell.swap(waiters_);
    }
    for (auto& fn : tell) fn();
  }

 private:
  std::mutex mu_;
  const size_t limit_;
  size_t held_ = 0;
  std::vector<std::function<void()>> waiters_;
};

// One connection, read and written asynchronously on the I/O runtime: a chain of
// reads hands each request to the worker pool; answers are queued on the
// connection in the order their handlers wrote them; one timer keeps the
// connection alive (ping when quiet, drop when the pong or any traffic is missing)
// by looking at the time of the last arrival, which each message only records.
// Answers of requests that came on this connection can only ever reach it.
struct Server::Link : std::enable_shared_from_this<Server::Link> {
  // A request that found every worker of its lane busy: it waits in the queue
  // (its bytes counted in the memory budget) until a worker takes it or its wait
  // is over (429), while the connection reads on, so that the cloud's pings,
  // pongs and close keep arriving however long the handlers take.
  struct Pending {
    size_t bytes = 0;
    Clock::time_point until;  // the end of its wait for a worker
    workerpool::WorkerPool* lane = nullptr;
    workerpool::Job job;
    std::shared_ptr<response::WSSResponseWriter> writer;
  };

  Link(asio::io_context& io) : tick(io), wait(io) {}

  // Fixed at connect.
  Context ctx;
  CancelFunc cancel;
  Clock::time_point connectedAt;
  logging::LoggerPtr log;
  Periods timing;
  Clock::duration workerWait{};
  http::Handler handler;
  std::shared_ptr<workerpool::WorkerPool> pool;
  // Requests answered from memory, on workers of their own (see FromMemory).
  std::shared_ptr<workerpool::WorkerPool> memoryPool;
  std::function<bool(const http::Request&)> fromMemory;
  std::shared_ptr<Budget> budget;
  context::Registration onCancel;
  // A cloud that sends one malformed frame after another gets one line per
  // interval with their count, not one line each.
  std::unique_ptr<logging::RepeatLimiter> repeats;

  // Keep-alive: set from control-frame callbacks and reads, read by the timer.
  std::atomic<Clock::rep> lastArrival{0};
  std::atomic<int> state{0};  // 0 empty, 1 "ok", 2 "waitingForPong"

  std::mutex mu;  // everything below, and the timers
  std::condition_variable cv;
  asio::steady_timer tick;  // the keep-alive check
  asio::steady_timer wait;  // the end of the wait of the queue's first request
  Clock::time_point lastPing{};
  int ops = 0;             // reads and timer waits in flight
  bool ended = false;      // the read chain is over
  bool readTimedOut = false;
  std::deque<Pending> queue;  // in arrival order, so the first ends its wait first
  Clock::time_point waitAt{};  // what the wait timer is set to (none when queue is empty)
  std::atomic<size_t> queued{0};      // answer bytes handed to the connection, not yet written
  std::atomic<int> writersWaiting{0};  // changed under mu
  std::function<void()> onDone;        // set before Start; called once (see Signal)
  std::function<void()> retry;         // calls Retry while the link lives; set by Start
  // Last, so the connection goes first.
  std::unique_ptr<websocket::Conn> conn;

  void Arrived() { lastArrival.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::time_point LastArrival() const {
    return Clock::time_point(Clock::duration(lastArrival.load(std::memory_order_relaxed)));
  }

  void Start() {
    log->Debug("Read pump started");
    log->Debug("Write pump started");
    conn->SetReadLimit(kMaxMessageBytes);
    Link* raw = this;  // the connection drops its handlers before it goes
    conn->SetPongHandler([raw](std::string_view) {
      raw->state = 1;
      raw->log->Debug("Received pong");
      raw->Arrived();
    });
    // The WebSocket layer answers every ping with a pong carrying its data.
    conn->SetPingHandler([raw](std::string_view) {
      raw->state = 1;
      raw->log->Debug("Received ping");
      raw->Arrived();
    });
    Arrived();
    std::weak_ptr<Link> weak = weak_from_this();
    retry = [weak] {
      if (auto self = weak.lock()) self->Retry();
    };
    onCancel = ctx.OnCancel([weak] {
      if (auto self = weak.lock()) self->Cancelled();
    });
    {
      std::lock_guard l(mu);
      ArmTick(std::min(LastArrival() + timing.PingInterval, LastArrival() + timing.ReadTimeout));
    }
    ReadNext();
  }

  // Under mu.
  void ArmTick(Clock::time_point at) {
    ops++;
    tick.expires_at(at);
    tick.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->OnTick(ec); });
  }

  void OnTick(const boost::system::error_code& ec) {
    std::unique_lock l(mu);
    ops--;
    if (ended || ec) {
      Signal();
      return;
    }
    const auto now = Clock::now();
    const auto last = LastArrival();
    if (now - last >= timing.ReadTimeout) {
      readTimedOut = true;
      l.unlock();
      conn->Close();  // the read in flight ends with it
      return;
    }
    auto nextPing = std::max(last, lastPing) + timing.PingInterval;
    if (now >= nextPing) {
      if (state == 2) {
        l.unlock();
        log->Error("No websocket pong response to previous ping - closing websocket");
        EndWriting();
        return;
      }
      log->Debug("Sending websocket ping");
      // Marked before sending: the pong may arrive before the write completes.
      state = 2;
      lastPing = now;
      nextPing = now + timing.PingInterval;
      conn->SetWriteDeadline(now + timing.WriteTimeout);
      std::weak_ptr<Link> weak = weak_from_this();
      conn->WritePingAsync("", [weak](Result<void> r) {
        auto self = weak.lock();
        if (!self || r) return;
        self->log->Error("Failed to write ping to websocket", {logging::Err(r.error())});
        self->EndWriting();
      });
    }
    ArmTick(std::min(nextPing, last + timing.ReadTimeout));
  }

  // The writing side gives up: the connection ends (the read in flight fails).
  void EndWriting() {
    cancel();
    conn->Close();
  }

  void Cancelled() {
    std::lock_guard l(mu);
    cv.notify_all();
    // The queued requests stop waiting (unanswered: the connection is over).
    if (!queue.empty()) wait.cancel();
  }

  void ReadNext() {
    {
      std::lock_guard l(mu);
      ops++;
    }
    conn->ReadMessageAsync([self = shared_from_this()](Result<websocket::Message> m) { self->OnRead(std::move(m)); });
  }

  void OnRead(Result<websocket::Message> m) {
    {
      std::lock_guard l(mu);
      ops--;
      Signal();
    }
    if (!m) return Finish(m.error());
    Arrived();
    // Parsed straight into the request the handler gets, so that it is not moved.
    auto req = std::make_shared<http::Request>();
    auto header = request::Parser{}.ParseInto(m->data, *req);
    if (!header) {
      repeats->Error(log, "failed to parse message from source", "", {logging::Err(header.error())});
      return ReadNext();
    }
    Pending p;
    p.bytes = m->data.size();
    std::string().swap(m->data);
    req->ctx = ctx;
    std::weak_ptr<Link> weak = weak_from_this();
    p.writer = std::make_shared<response::WSSResponseWriter>(
        std::move(*header),
        [weak](const Context& rctx, std::string bytes) -> Result<void> {
          auto l = weak.lock();
          if (!l) return errors::Fail(ClosedLink());
          return l->Send(rctx, std::move(bytes));
        },
        ctx, log);
    p.job = [handler = handler, req, writer = p.writer, log = log, budget = budget, n = p.bytes]() mutable {
      try {
        handler(*writer, *req);
      } catch (const std::exception& e) {
        log->Error("panic occurred", {logging::String("panic-error", e.what())});
      } catch (...) {
        log->Error("panic occurred", {logging::String("panic-error", "unknown panic")});
      }
      // The request's memory goes before its bytes are given back.
      req.reset();
      writer.reset();
      budget->Release(n);
    };
    p.lane = fromMemory && fromMemory(*req) ? memoryPool.get() : pool.get();
    // The request's bytes count from here until its handler is done; a request
    // that finds the budget spent is answered at once.
    if (!budget->Admit(p.bytes, nullptr)) {
      p.job = nullptr;
      if (!ctx.Done()) p.writer->WriteHeader(429);
      return ReadNext();
    }
    {
      std::unique_lock l(mu);
      // Behind requests already waiting, unless its own lane has a worker free.
      if (!QueuedFor(p.lane) && p.lane->TryAddWork(p.job, retry)) {
        l.unlock();
        return ReadNext();
      }
      p.until = Clock::now() + workerWait;
      queue.push_back(std::move(p));
      if (queue.size() == 1) ArmWait();
    }
    ReadNext();
  }

  // Under mu: whether a request for this lane is waiting.
  bool QueuedFor(const workerpool::WorkerPool* lane) const {
    return std::any_of(queue.begin(), queue.end(), [lane](const Pending& q) { return q.lane == lane; });
  }

  // Under mu: sets the wait timer to the end of the first request's wait.
  void ArmWait() {
    if (queue.empty() || waitAt == queue.front().until) return;
    waitAt = queue.front().until;
    ops++;
    wait.expires_at(waitAt);
    wait.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->OnWaitEnd(ec); });
  }

  // A worker became free: the waiting requests go to the free workers of their
  // lanes, each lane in arrival order.
  void Retry() {
    std::unique_lock l(mu);
    if (ctx.Done()) return;
    std::vector<const workerpool::WorkerPool*> full;
    for (auto it = queue.begin(); it != queue.end();) {
      if (std::find(full.begin(), full.end(), it->lane) == full.end()) {
        if (it->lane->TryAddWork(it->job, retry)) {
          it = queue.erase(it);
          continue;
        }
        full.push_back(it->lane);
      }
      ++it;
    }
    if (queue.empty()) {
      waitAt = {};
      wait.cancel();
    } else {
      ArmWait();
    }
  }

  // The wait timer: requests whose wait is over are answered 429 (not after the
  // connection has ended).
  void OnWaitEnd(const boost::system::error_code& ec) {
    std::vector<Pending> over;
    {
      std::unique_lock l(mu);
      ops--;
      if (ec == asio::error::operation_aborted && !ctx.Done() && !ended) {
        Signal();
        return;  // set anew (ArmWait) or no longer needed (Retry)
      }
      const auto now = Clock::now();
      const bool all = ctx.Done() || ended;
      while (!queue.empty() && (all || queue.front().until <= now)) {
        over.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      waitAt = {};
      if (!all) ArmWait();
      Signal();
    }
    for (auto& p : over) {
      budget->Release(p.bytes);
      p.job = nullptr;
      if (!ctx.Done()) p.writer->WriteHeader(429);
    }
  }

  // The reply callback: queues the frame on this connection. Returns once the
  // connection has taken it; waits only while much is still unwritten.
  Result<void> Send(const Context& rctx, std::string frame) {
    if (ctx.Done() || rctx.Done()) return errors::Fail(ClosedLink());
    const size_t n = frame.size();
    if (queued >= kMaxQueuedAnswerBytes && !runtime::OnRuntimeThread()) {
      std::unique_lock l(mu);
      writersWaiting++;
      cv.wait(l, [&] { return queued < kMaxQueuedAnswerBytes || ctx.Done(); });
      writersWaiting--;
    }
    if (ctx.Done()) return errors::Fail(ClosedLink());
    queued += n;
    conn->SetWriteDeadline(Clock::now() + timing.WriteTimeout);
    std::weak_ptr<Link> weak = weak_from_this();
    conn->WriteMessageAsync(websocket::MessageType::Binary, std::move(frame), [weak, n](Result<void> r) {
      auto self = weak.lock();
      if (!self) return;
      self->queued -= n;
      if (self->writersWaiting > 0) {
        std::lock_guard l(self->mu);
        self->cv.notify_all();
      }
      if (!r && !self->ctx.Done()) {
        self->log->Error("failed to write response", {logging::Err(r.error())});
        self->EndWriting();
      }
    });
    return errors::Ok();
  }

  // The read chain is over: the connection ends.
  void Finish(Error readErr) {
    bool timedOut;
    {
      std::lock_guard l(mu);
      timedOut = readTimedOut;
    }
    if (timedOut) readErr = Error::WithPayload("read: i/o timeout", websocket::TimeoutError{});
    const auto* ce = readErr.As<websocket::CloseError>();
    if (ce && ce->code != websocket::CloseGoingAway && ce->code != websocket::CloseAbnormalClosure) {
      log->Error("Read pump error reading websocket", {logging::Err(readErr)});
    } else {
      log->Debug("Read pump websocket closed by peer", {logging::Err(readErr)});
    }
    repeats->Flush();
    log->Debug("Read pump stopping");
    cancel();
    conn->Close();
    log->Debug("Read pump stopped");
    log->Debug("Write pump stopping");
    {
      std::lock_guard l(mu);
      ended = true;
      tick.cancel();
      if (!queue.empty()) wait.cancel();
      Signal();
    }
    log->Info("Write pump stopped");
  }

  // Under mu: wakes WaitDone, and tells onDone (once, on the runtime) when the
  // read chain is over and no timer is waiting.
  void Signal() {
    cv.notify_all();
    if (!ended || ops != 0 || !onDone) return;
    asio::post(tick.get_executor(), std::move(onDone));
    onDone = nullptr;
  }

  // WaitDone, giving up at limit.
  void WaitDoneUntil(Clock::time_point limit) {
    std::unique_lock l(mu);
    cv.wait_until(l, limit, [&] { return ended && ops == 0; });
  }

  // Until the read chain is over and no timer is waiting.
  void WaitDone() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return ended && ops == 0; });
  }
};

Server::Server(Options o) : o_(std::move(o)) {
  std::tie(stopCtx_, stopCancel_) = context::WithCancel(Context::Background());
  std::tie(dialCtx_, dialCancel_) = context::WithCancel(stopCtx_);
}

void Server::StopRedials() {
  redialsStopped_ = true;
  dialCancel_();
}

Server::~Server() {
  isStopped_ = true;
  stopCancel_();
  std::shared_ptr<Link> link;
  {
    std::lock_guard l(lock_);
    link = link_;
  }
  if (link) link->conn->Close();
  // The loop's steps refer to this server: it goes only once they are over.
  waitLoop();
}

Result<void> Server::applyDefaults() {
  if (!o_.Log) o_.Log = logging::Default();
  if (!o_.Log) return errors::Fail(Error::New("failed to make a logger"));
  if (o_.MaxConcurrentRequests < 1 || o_.MaxConcurrentRequests > 32) {
    o_.MaxConcurrentRequests = kDefaultWorkers;
    o_.Log->Warn("invalid max concurrent requests updated",
                 {logging::Int("MaxConcurrentRequests", o_.MaxConcurrentRequests)});
  }
  if (o_.RequestBackupTimeout < 1s || o_.RequestBackupTimeout > 30s) {
    o_.RequestBackupTimeout = kDefaultBackupTimeout;
    o_.Log->Warn("invalid Request BackupTimeout updated",
                 {logging::Duration("RequestBackupTimeout", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                               o_.RequestBackupTimeout))});
  }
  {
    std::lock_guard l(lock_);
    if (!workerPool_) workerPool_ = workerpool::NewWorkerPool(o_.MaxConcurrentRequests);
    if (o_.FromMemory && !memoryPool_) memoryPool_ = workerpool::NewWorkerPool(kMemoryWorkers);
    if (!budget_) {
      budget_ = std::make_shared<Budget>(o_.RequestMemoryBudget ? o_.RequestMemoryBudget : kDefaultMemoryBudget);
    }
  }
  dialer_ = o_.Dialer ? *o_.Dialer : DialerOptions{};
  workerWait_ = o_.Timing.WorkerWait ? *o_.Timing.WorkerWait : o_.RequestBackupTimeout;
  if (o_.RHPHost.empty()) return errors::Fail(Error::New("RHPHost is required for server to work"));
  if (!o_.TokenFunc) return errors::Fail(Error::New("token function is required for server to work"));
  if (!o_.Handler) return errors::Fail(Error::New("handler is required for server to work"));
  return errors::Ok();
}

// The connect loop: each dial runs on the worker pool (it blocks: the token, the
// handshake), each wait between dials is a timer on the runtime, and the
// connection itself lives on the runtime and says when it is over. `Loop` is
// shared by those callbacks; its fields are touched by one step at a time (each
// step starts the next), apart from `ended`, guarded by mu.
struct Server::Loop {
  Loop(asio::io_context& io, const Periods& t)
      : timer(io), backoff({.initial = t.BackoffBase, .factor = 2, .cap = t.BackoffMax}) {}
  asio::steady_timer timer;
  backoff::Backoff backoff;  // reset by a connection that lived
  int shortDrops = 0;
  std::function<void(Error)> onEnd;
  context::Registration onStop;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
};

Error Server::ListenAndServe() {
  struct Result {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Error> err;
  };
  auto r = std::make_shared<Result>();
  Start([r](Error e) {
    std::lock_guard l(r->mu);
    r->err = std::move(e);
    r->cv.notify_all();
  });
  std::unique_lock l(r->mu);
  r->cv.wait(l, [&] { return r->err.has_value(); });
  return *r->err;
}

void Server::Start(std::function<void(Error)> onEnd) {
  auto ok = applyDefaults();
  if (!ok) {
    if (onEnd) onEnd(Errorf("error with initial configuration: %v", ok.error()));
    return;
  }
  auto rt = runtime::OrDefault(o_.IORuntime);
  auto loop = std::make_shared<Loop>(runtime::IoContext(*rt), o_.Timing);
  loop->onEnd = std::move(onEnd);
  bool again;
  {
    std::lock_guard l(lock_);
    again = loop_ != nullptr;
    if (!again) loop_ = loop;
  }
  if (again) {
    // One loop per server.
    if (loop->onEnd) loop->onEnd(Error::New("server is already started"));
    return;
  }
  // Close and StopRedials end the wait between dials at once.
  std::weak_ptr<Loop> weak = loop;
  loop->onStop = dialCtx_.OnCancel([weak] {
    if (auto lp = weak.lock()) asio::post(lp->timer.get_executor(), [lp] { lp->timer.cancel(); });
  });
  dial(loop);
}

void Server::dial(const std::shared_ptr<Loop>& loop) {
  if (isStopped_ || redialsStopped_) return end(loop);
  task::OrDefault(o_.Pool)->Submit(Context::Background(), "tunnel-connect", [this, loop](const Context&) {
    auto link = connect();
    if (!link && (isStopped_ || redialsStopped_)) return end(loop);
    if (!link) {
      o_.Log->Error("error connecting to server", {logging::Err(link.error())});
      return pause(loop, backOff(*loop));
    }
    (*link)->onDone = [this, loop, l = *link] { linkEnded(loop, l); };
    (*link)->Start();
  });
}

void Server::linkEnded(const std::shared_ptr<Loop>& loop, const std::shared_ptr<Link>& link) {
  Clock::duration lived = Clock::now() - link->connectedAt;
  {
    std::lock_guard l(lock_);
    link->cancel();
    if (link_ == link) link_.reset();
  }
  if (isStopped_ || redialsStopped_) return end(loop);
  if (lived >= o_.Timing.ShortLived) {
    loop->backoff.Reset();
    loop->shortDrops = 0;
    return dial(loop);  // redial at once
  }
  // A connection that barely lived: the first is redialled at once, the
  // following ones wait like failed connects.
  if (++loop->shortDrops > 1) return pause(loop, backOff(*loop));
  dial(loop);
}

void Server::pause(const std::shared_ptr<Loop>& loop, Clock::duration d) {
  asio::post(loop->timer.get_executor(), [this, loop, d] {
    if (isStopped_ || redialsStopped_) return end(loop);
    loop->timer.expires_after(d);
    loop->timer.async_wait([this, loop](const boost::system::error_code&) { dial(loop); });
  });
}

void Server::end(const std::shared_ptr<Loop>& loop) {
  std::function<void(Error)> onEnd;
  {
    std::lock_guard l(loop->mu);
    if (loop->ended) return;
    loop->ended = true;
    onEnd = std::move(loop->onEnd);
  }
  // Told before the loop counts as ended: the server may go once it does.
  if (onEnd) onEnd(Error::New("server is closed"));
  std::lock_guard l(loop->mu);
  loop->cv.notify_all();
}

void Server::waitLoop() {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard l(lock_);
    loop = loop_;
  }
  if (!loop) return;
  std::unique_lock l(loop->mu);
  loop->cv.wait(l, [&] { return loop->ended; });
}

Clock::duration Server::backOff(Loop& loop) {
  const Clock::duration next = loop.backoff.Next();
  o_.Log->Info("server is backing off",
               {logging::Duration("backoff", std::chrono::duration_cast<std::chrono::nanoseconds>(next))});
  return next;
}

Result<std::shared_ptr<Server::Link>> Server::connect() {
  std::lock_guard l(lock_);
  if (isStopped_ || redialsStopped_) return errors::Fail(Error::New("server is closed"));
  auto token = o_.TokenFunc();
  if (!token) return errors::Fail(Errorf("failed to get token: %v", token.error()));

  websocket::DialOptions opt;
  opt.handshake_timeout = dialer_.HandshakeTimeout;
  opt.lookup_timeout = o_.Timing.BackoffMax;
  opt.resolve = dialer_.Resolve;
  opt.read_buffer_size = dialer_.ReadBufferSize;
  opt.write_buffer_size = dialer_.WriteBufferSize;
  opt.ca_file = dialer_.CAFile;
  http::SetBearer(opt.headers, *token);
  opt.runtime = o_.IORuntime;
  websocket::HandshakeResponse resp;
  // Close and StopRedials end a dial in progress.
  auto conn = websocket::Conn::Dial(dialCtx_, o_.RHPHost, opt, &resp);
  if (!conn) {
    if (resp.status_code == 401 && o_.TokenRefused) o_.TokenRefused(*token);
    if (resp.status_code != 0) {
      return errors::Fail(Errorf("failed to connect to server(%v) status code: %v error: %v", o_.RHPHost,
                                 resp.status, conn.error()));
    }
    return errors::Fail(Errorf("failed to connect to server(%v) error: %v", o_.RHPHost, conn.error()));
  }
  auto rt = runtime::OrDefault(o_.IORuntime);
  auto link = std::make_shared<Link>(runtime::IoContext(*rt));
  link->conn = std::move(*conn);
  std::tie(link->ctx, link->cancel) = context::WithCancel(stopCtx_);
  link->connectedAt = Clock::now();
  link->log = o_.Log;
  link->timing = o_.Timing;
  link->repeats = std::make_unique<logging::RepeatLimiter>(
      logging::RepeatLimiter::Options{.interval = o_.Timing.RepeatedErrorInterval, .max_kinds = 4});
  link->workerWait = workerWait_;
  link->handler = o_.Handler;
  link->pool = workerPool_;
  link->memoryPool = memoryPool_;
  link->fromMemory = o_.FromMemory;
  link->budget = budget_;
  link_ = link;
  o_.Log->Info("server connected");
  return link;
}

Result<void> Server::Close(const Context& ctx) {
  isStopped_ = true;
  // Ends a dial in progress (so the lock below is not held for long) and the
  // current connection's context.
  stopCancel_();
  std::shared_ptr<Link> link;
  {
    std::lock_guard l(lock_);
    link = link_;
  }
  if (link) {
    o_.Log->Info("writepump was instructed to stop");
    // An orderly end: a close frame after the answers already queued, then a
    // short wait for the cloud's answering close (the read chain ends with it).
    const auto limit = std::min(Clock::now() + std::min<Clock::duration>(o_.Timing.WriteTimeout, kCloseWait),
                                ctx.Deadline().value_or(Clock::time_point::max()));
    link->conn->SetWriteDeadline(limit);
    if (link->conn->WriteClose(websocket::CloseNormalClosure, "")) link->WaitDoneUntil(limit);
    link->cancel();
    link->conn->Close();
    link->WaitDone();
  }
  std::shared_ptr<workerpool::WorkerPool> pool, memoryPool;
  {
    std::lock_guard l(lock_);
    pool = workerPool_;
    memoryPool = memoryPool_;
  }
  if (memoryPool) {
    if (auto r = memoryPool->Terminate(ctx); !r) return r;
  }
  if (!pool) return errors::Ok();
  return pool->Terminate(ctx);
}

}  // namespace vexo::wstunnel_server
