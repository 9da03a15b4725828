// The device end of an HTTP-over-WebSocket tunnel: dials out to the cloud with a
// bearer token, keeps the connection alive with pings, reads request frames,
// serves each on a fixed pool of workers and sends the answer frames back on the
// connection the request came from. Reconnects by itself until closed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"
#include "lib/platform/lookup/lookup.h"
#include "lib/wstunnel/workerpool/workerpool.h"
#include "lib/platform/logging/logging.h"
#include "lib/platform/runtime/runtime.h"
#include "lib/platform/task/pool.h"

namespace vexo::wstunnel_server {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How the tunnel dials.
struct DialerOptions {
  // The connect, TLS handshake and upgrade, counted from the name's answer; the
  // name lookup itself may take as long as the system's resolver does, up to
  // the longest back-off wait (Periods::BackoffMax), so a name server that
  // answers late still lets the tunnel come back.
  Clock::duration HandshakeTimeout = 10s;
  size_t ReadBufferSize = 8192;
  size_t WriteBufferSize = 8192;
  // PEM file of trusted CAs; empty uses the default trust store.
  std::string CAFile;
  // The name lookup (the system resolver when empty); tests answer names here.
  lookup::Blocking Resolve;
};

// The tunnel's fixed periods; tests make them small.
struct Periods {
  Clock::duration PingInterval = 15s;   // quiet time before a ping, and the wait for its pong
  Clock::duration ReadTimeout = 30s;    // quiet time after which reading gives up
  Clock::duration WriteTimeout = 15s;   // per frame or ping
  Clock::duration BackoffBase = 1s;     // first wait after a failed connect; doubles
  Clock::duration BackoffMax = 64s;     // the wait stops growing here
  // A connection that ends sooner than this counts as a failed connect for the
  // back-off (after the first immediate redial), so a cloud that accepts and
  // drops at once is not dialled in a tight loop.
  Clock::duration ShortLived = 5s;
  // Identical errors of one connection (such as malformed frames) are logged once
  // per interval, with their count.
  Clock::duration RepeatedErrorInterval = 10s;
  // When set, used as the wait for a free worker instead of RequestBackupTimeout.
  std::optional<Clock::duration> WorkerWait;
};

// What the creator gives the server.
struct Options {
  std::string RHPHost{};                               // "wss://host/path"; required
  std::function<Result<std::string>()> TokenFunc{};    // called for every connect; required
  // Told the token of a connect the cloud answered 401 (so that a token cache
  // drops it); none when empty.
  std::function<void(const std::string& token)> TokenRefused{};
  http::Handler Handler{};                             // required
  std::optional<DialerOptions> Dialer{};               // default when absent
  int MaxConcurrentRequests = 0;                       // 1..32, else 8
  Clock::duration RequestBackupTimeout{};              // 1s..30s, else 5s
  logging::LoggerPtr Log{};                             // default logger when absent
  Periods Timing{};
  // Bytes of request frames held in memory from their arrival until their handler
  // has finished (waiting for a worker or being served); 0 means 32 MiB. A frame
  // that does not fit is answered 429 at once; a frame larger than the budget is
  // taken only when nothing else is held. A request that finds every worker busy
  // waits for one (RequestBackupTimeout, then 429) while the connection goes on
  // reading, so that the cloud's control frames are never held up by handlers.
  size_t RequestMemoryBudget = 0;
  // Requests answered from memory alone (no call that may hang): served by a lane
  // of workers of their own, so that they never wait behind slow handlers.
  std::function<bool(const http::Request&)> FromMemory{};
  // The I/O runtime the connection lives on; the process's default when empty.
  std::shared_ptr<runtime::Runtime> IORuntime{};
  // Where dials run (they block); the process's shared pool when empty.
  std::shared_ptr<task::Pool> Pool{};
};

class Server {
 public:
  explicit Server(Options o);
  // Stops the loop and waits for its steps to be over.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the connect loop and returns at once: dials run on Pool, the waits
  // between them are timers on the runtime, the connection lives on the runtime,
  // so a running tunnel holds no thread of its own. onEnd (optional) is called
  // once, from the loop, with "server is closed" after Close, or at once with
  // "error with initial configuration: %v" when the settings are unusable.
  void Start(std::function<void(Error)> onEnd = nullptr);
  // Start, then block until the loop ends; returns what onEnd would be given.
  Error ListenAndServe();
  // Stops the loop, ends the current connection and waits (bounded by ctx) for
  // busy workers. Safe to call more than once, and before ListenAndServe.
  Result<void> Close(const Context& ctx);
  // The first step of a stop: no dial starts from now on and a dial in progress
  // (its token, its name lookup, its handshake) ends at once, while the current
  // connection, if any, serves on until Close. Short: callable from a context's
  // cancel callback.
  void StopRedials();
  // The settings in use: once Start has returned, with the defaults applied.
  const Options& Settings() const { return o_; }

  struct Link;
  class Budget;
  struct Loop;

 private:
  Result<void> applyDefaults();
  Result<std::shared_ptr<Link>> connect();
  // The next wait of the back-off after b (logged).
  Clock::duration backOff(Loop& loop);
  void dial(const std::shared_ptr<Loop>& loop);
  void linkEnded(const std::shared_ptr<Loop>& loop, const std::shared_ptr<Link>& link);
  void pause(const std::shared_ptr<Loop>& loop, Clock::duration d);
  void end(const std::shared_ptr<Loop>& loop);
  void waitLoop();

  Options o_;
  std::mutex lock_;
  std::atomic<bool> isStopped_{false};
  Context stopCtx_;
  CancelFunc stopCancel_;
  // Ends with stopCtx_ or at StopRedials: what dials run under.
  std::atomic<bool> redialsStopped_{false};
  Context dialCtx_;
  CancelFunc dialCancel_;
  std::shared_ptr<Link> link_;  // the current connection
  std::shared_ptr<Loop> loop_;  // set once by Start
  std::shared_ptr<workerpool::WorkerPool> workerPool_;
  std::shared_ptr<workerpool::WorkerPool> memoryPool_;
  std::shared_ptr<Budget> budget_;
  DialerOptions dialer_;
  Clock::duration workerWait_{};
};

}  // namespace vexo::wstunnel_server
