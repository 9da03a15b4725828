#include "lib/wstunnel/server/server.h"

#include <exception>
#include <thread>

#include "lib/platform/format/format.h"
#include "lib/platform/websocket/websocket.h"
#include "lib/wstunnel/request/request.h"
#include "lib/wstunnel/response/response.h"

namespace vexo::wstunnel_server {

namespace {
constexpr uint64_t kMaxMessageBytes = 16u << 20;
constexpr int kDefaultWorkers = 8;
constexpr Clock::duration kDefaultBackupTimeout = 5s;

}  // namespace

// One connection: the socket, its context, its keep-alive state and the hand-off
// of answer frames to its writing task. Answers of requests that came on this
// connection can only ever reach this connection's writer.
struct Server::Link {
  Context ctx;
  CancelFunc cancel;
  Clock::time_point connectedAt;

  std::mutex mu;
  std::condition_variable cv;
  int state = 0;  // 0 empty, 1 "ok", 2 "waitingForPong"
  Clock::time_point nextPing;
  std::optional<std::string> slot;  // a frame offered to the writer
  uint64_t offered = 0;
  uint64_t taken = 0;
  bool queueClosed = false;
  context::Registration wake;
  // Last, so the connection (and its I/O thread) goes first.
  std::unique_ptr<websocket::Conn> conn;

  void Notify() {
    { std::lock_guard l(mu); }
    cv.notify_all();
  }

  // The reply callback: waits until the writer has taken the frame or the
  // connection has ended.
  Result<void> Send(const Context& rctx, std::string frame) {
    auto closed = [] { return errors::Fail(Error::New("websocket has closed response cannot be forwarded")); };
    std::unique_lock l(mu);
    cv.wait(l, [&] { return !slot || ctx.Done() || rctx.Done() || queueClosed; });
    if (ctx.Done() || rctx.Done() || queueClosed) return closed();
    slot = std::move(frame);
    uint64_t mine = ++offered;
    cv.notify_all();
    cv.wait(l, [&] { return taken >= mine || ctx.Done() || rctx.Done(); });
    if (taken >= mine) return errors::Ok();
    if (offered == mine && slot) slot.reset();  // withdraw what nobody took
    cv.notify_all();
    return closed();
  }
};

Server::Server() { std::tie(stopCtx_, stopCancel_) = context::WithCancel(Context::Background()); }

Server::~Server() { stopCancel_(); }

Result<void> Server::applyDefaults() {
  if (!Log) Log = logging::Default();
  if (!Log) return errors::Fail(Error::New("failed to make a logger"));
  if (MaxConcurrentRequests < 1 || MaxConcurrentRequests > 32) {
    MaxConcurrentRequests = kDefaultWorkers;
    Log->Warn("invalid max concurrent requests updated", {logging::Int("MaxConcurrentRequests", MaxConcurrentRequests)});
  }
  if (RequestBackupTimeout < 1s || RequestBackupTimeout > 30s) {
    RequestBackupTimeout = kDefaultBackupTimeout;
    Log->Warn("invalid Request BackupTimeout updated",
              {logging::Duration("RequestBackupTimeout", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                            RequestBackupTimeout))});
  }
  {
    std::lock_guard l(lock_);
    if (!workerPool_) workerPool_ = workerpool::NewWorkerPool(MaxConcurrentRequests);
  }
  dialer_ = Dialer ? *Dialer : DialerOptions{};
  workerWait_ = Timing.WorkerWait ? *Timing.WorkerWait : RequestBackupTimeout;
  if (RHPHost.empty()) return errors::Fail(Error::New("RHPHost is required for server to work"));
  if (!TokenFunc) return errors::Fail(Error::New("token function is required for server to work"));
  if (!Handler) return errors::Fail(Error::New("handler is required for server to work"));
  return errors::Ok();
}

Error Server::ListenAndServe() {
  auto ok = applyDefaults();
  if (!ok) return Errorf("error with initial configuration: %v", ok.error());

  Clock::duration b{};
  int shortDrops = 0;
  while (!isStopped_) {
    auto link = connect();
    if (!link && isStopped_) break;
    if (!link) {
      Log->Error("error connecting to server", {logging::Err(link.error())});
      b = backOff(b);
      continue;
    }
    std::thread reader([this, link = *link] { readPump(link); });
    std::thread writer([this, link = *link] { writePump(link); });
    reader.join();
    writer.join();
    {
      std::lock_guard l(pumpMu_);
      pumps_ = 0;
    }
    pumpCv_.notify_all();
    Clock::duration lived = Clock::now() - (*link)->connectedAt;
    {
      std::lock_guard l(lock_);
      (*link)->cancel();
      if (link_ == *link) link_.reset();
    }
    if (isStopped_) break;
    if (lived >= Timing.ShortLived) {
      b = Clock::duration{};
      shortDrops = 0;
      continue;  // redial at once
    }
    // A connection that barely lived: the first is redialled at once, the
    // following ones wait like failed connects.
    if (++shortDrops > 1) b = backOff(b);
  }
  return Error::New("server is closed");
}

Clock::duration Server::backOff(Clock::duration b) {
  Clock::duration next;
  if (b == Clock::duration{}) {
    next = Timing.BackoffBase;
  } else if (b < Timing.BackoffMax) {
    next = 2 * b;
  } else {
    next = b;
  }
  Log->Info("server is backing off",
            {logging::Duration("backoff", std::chrono::duration_cast<std::chrono::nanoseconds>(next))});
  stopCtx_.WaitFor(next);
  return next;
}

Result<std::shared_ptr<Server::Link>> Server::connect() {
  std::lock_guard l(lock_);
  if (isStopped_) return errors::Fail(Error::New("server is closed"));
  auto token = TokenFunc();
  if (!token) return errors::Fail(Errorf("failed to get token: %v", token.error()));

  websocket::DialOptions opt;
  opt.handshake_timeout = dialer_.HandshakeTimeout;
  opt.read_buffer_size = dialer_.ReadBufferSize;
  opt.write_buffer_size = dialer_.WriteBufferSize;
  opt.ca_file = dialer_.CAFile;
  opt.headers.Set("Authorization", "Bearer " + *token);
  websocket::HandshakeResponse resp;
  // Close cancels the stop context, which ends a dial in progress.
  auto conn = websocket::Conn::Dial(stopCtx_, RHPHost, opt, &resp);
  if (!conn) {
    if (resp.status_code != 0) {
      return errors::Fail(Errorf("failed to connect to server(%v) status code: %v error: %v", RHPHost, resp.status,
                                 conn.error()));
    }
    return errors::Fail(Errorf("failed to connect to server(%v) error: %v", RHPHost, conn.error()));
  }
  auto link = std::make_shared<Link>();
  link->conn = std::move(*conn);
  std::tie(link->ctx, link->cancel) = context::WithCancel(stopCtx_);
  link->connectedAt = Clock::now();
  link->state = 0;
  link->nextPing = link->connectedAt + Timing.PingInterval;
  Link* raw = link.get();
  link->wake = link->ctx.OnCancel([raw] { raw->Notify(); });
  link_ = link;
  {
    // Counted before the lock goes, so a Close from now on waits for the tasks.
    std::lock_guard pl(pumpMu_);
    pumps_ = 2;
  }
  Log->Info("server connected");
  return link;
}

void Server::resetReadTimeout(Link& link) {
  {
    std::lock_guard l(link.mu);
    link.nextPing = Clock::now() + Timing.PingInterval;
  }
  link.cv.notify_all();
  link.conn->SetReadDeadline(Clock::now() + Timing.ReadTimeout);
}

void Server::readPump(std::shared_ptr<Link> link) {
  Log->Debug("Read pump started");
  auto& conn = *link->conn;
  conn.SetReadLimit(kMaxMessageBytes);
  conn.SetReadDeadline(Clock::now() + Timing.ReadTimeout);
  Link* raw = link.get();
  conn.SetPongHandler([this, raw](std::string_view) {
    {
      std::lock_guard l(raw->mu);
      raw->state = 1;
    }
    Log->Debug("Received pong");
    resetReadTimeout(*raw);
  });
  // The WebSocket layer answers every ping with a pong carrying its data.
  conn.SetPingHandler([this, raw](std::string_view) {
    {
      std::lock_guard l(raw->mu);
      raw->state = 1;
    }
    Log->Debug("Received ping");
    resetReadTimeout(*raw);
  });

  request::Parser parser;
  Error readErr;
  while (true) {
    auto msg = conn.ReadMessage();
    if (!msg) {
      readErr = msg.error();
      break;
    }
    resetReadTimeout(*link);
    auto frame = parser.Parse(msg->data);
    if (!frame) {
      Log->Error("failed to parse message from source", {logging::Err(frame.error())});
      continue;
    }
    auto req = std::make_shared<http::Request>(std::move(frame->request));
    req->ctx = link->ctx;
    std::weak_ptr<Link> weak = link;
    auto writer = std::make_shared<response::WSSResponseWriter>(
        frame->header,
        [weak](const Context& ctx, std::string bytes) -> Result<void> {
          auto l = weak.lock();
          if (!l) return errors::Fail(Error::New("websocket has closed response cannot be forwarded"));
          return l->Send(ctx, std::move(bytes));
        },
        link->ctx, Log);
    http::Handler handler = Handler;
    logging::LoggerPtr log = Log;
    workerpool::Job job = [handler, req, writer, log] {
      try {
        handler(*writer, *req);
      } catch (const std::exception& e) {
        log->Error("panic occurred", {logging::String("panic-error", e.what())});
      } catch (...) {
        log->Error("panic occurred", {logging::String("panic-error", "unknown panic")});
      }
    };
    // The wait for a free worker (and its timer) only when every worker is busy.
    if (workerPool_->TryAddWork(job)) continue;
    auto [wctx, wcancel] = context::WithTimeout(link->ctx, workerWait_);
    auto added = workerPool_->AddWork(wctx, std::move(job));
    wcancel();
    if (!added) writer->WriteHeader(429);
  }

  const auto* ce = readErr.As<websocket::CloseError>();
  if (ce && ce->code != websocket::CloseGoingAway && ce->code != websocket::CloseAbnormalClosure) {
    Log->Error("Read pump error reading websocket", {logging::Err(readErr)});
  } else {
    Log->Debug("Read pump websocket closed by peer", {logging::Err(readErr)});
  }
  Log->Debug("Read pump stopping");
  link->cancel();
  conn.Close();
  Log->Debug("Read pump stopped");
}

void Server::writePump(std::shared_ptr<Link> link) {
  Log->Debug("Write pump started");
  auto& conn = *link->conn;
  std::unique_lock l(link->mu);
  while (true) {
    link->cv.wait_until(l, link->nextPing, [&] {
      return isStopped_ || link->ctx.Done() || link->slot || link->queueClosed || Clock::now() >= link->nextPing;
    });
    if (isStopped_) {
      Log->Info("writepump was instructed to stop");
      break;
    }
    if (link->ctx.Done()) {
      Log->Debug("context has been canceld write pump is stopping");
      break;
    }
    if (link->slot) {
      std::string frame = std::move(*link->slot);
      link->slot.reset();
      link->taken = link->offered;
      link->cv.notify_all();
      l.unlock();
      conn.SetWriteDeadline(Clock::now() + Timing.WriteTimeout);
      auto w = conn.WriteMessage(websocket::MessageType::Binary, frame);
      l.lock();
      if (!w) {
        Log->Error("failed to write response", {logging::Err(w.error())});
        break;
      }
      continue;
    }
    if (link->queueClosed) {
      Log->Debug("Request queue channel closed");
      l.unlock();
      auto c = conn.WriteClose(0, "");
      if (!c) Log->Debug("failed to send close message", {logging::Err(c.error())});
      l.lock();
      break;
    }
    if (Clock::now() >= link->nextPing) {
      if (link->state == 2) {
        Log->Error("No websocket pong response to previous ping - closing websocket");
        break;
      }
      Log->Debug("Sending websocket ping");
      // Marked before sending: a pong may arrive before the write returns.
      link->state = 2;
      link->nextPing = Clock::now() + Timing.PingInterval;
      l.unlock();
      conn.SetWriteDeadline(Clock::now() + Timing.WriteTimeout);
      auto p = conn.WritePing("");
      l.lock();
      if (!p) {
        Log->Error("Failed to write ping to websocket", {logging::Err(p.error())});
        break;
      }
    }
  }
  l.unlock();
  Log->Debug("Write pump stopping");
  link->cancel();
  conn.Close();
  Log->Info("Write pump stopped");
}

Result<void> Server::Close(const Context& ctx) {
  isStopped_ = true;
  // Ends a dial in progress, so the lock below is not held for long.
  stopCancel_();
  {
    std::lock_guard l(lock_);
    if (link_) {
      link_->cancel();
      link_->conn->Close();
      {
        std::lock_guard ll(link_->mu);
        link_->queueClosed = true;
      }
      link_->cv.notify_all();
    }
  }
  {
    std::unique_lock l(pumpMu_);
    pumpCv_.wait(l, [&] { return pumps_ == 0; });
  }
  workerpool::WorkerPool* pool = nullptr;
  {
    std::lock_guard l(lock_);
    pool = workerPool_.get();
  }
  if (!pool) return errors::Ok();
  return pool->Terminate(ctx);
}

}  // namespace vexo::wstunnel_server
