// Threads: LimitExit, Exit and WaitWithinExitBound run on the main task; the
// watchdog thread waits for their end or the deadline. Watchdog::mu guards every
// field of Watchdog.
#include "src/application/exit.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "lib/platform/context/context.h"
#include "lib/platform/format/duration.h"
#include "lib/platform/runtime/stop.h"
#include "lib/platform/task/pool.h"
#include "lib/platform/taskgroup/taskgroup.h"
#include "src/logger/logger.h"

namespace vexo::application {

namespace {

struct Watchdog {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false;
  // Armed only for one WaitWithinExitBound, and disarmed once its wait returns.
  bool provisional = false;
  bool done = false;  // what the bound was armed for ended in time
  int status = 0;
  std::optional<PendingStop> pending;
  ExitClock::time_point deadline;
  std::chrono::nanoseconds bound{0};  // from the first call to the deadline, for the log line
  std::thread thread;
};

// Never destroyed: the watchdog may end the process while exit runs.
Watchdog& TheWatchdog() {
  static auto* w = new Watchdog;
  return *w;
}

// Ends the process now: what has been logged reaches its file first. A stop
// still under way has failed by its deadline: its fatal line ends the process
// with status 1. Only one caller gets that far; another waits for the end.
[[noreturn]] void Expire(int status, std::chrono::nanoseconds bound, std::optional<PendingStop> pending) {
  static std::atomic<bool> expiring{false};
  if (expiring.exchange(true)) {
    for (;;) ::pause();
  }
  if (pending) {
    logger::Fields fields = std::move(pending->fields);
    fields.push_back(logger::Err(context::DeadlineExceeded()));
    logger::Fatal(pending->fatal, std::move(fields));  // flushes the logs and exits with status 1
  }
  logger::Warn("background work did not end within the shutdown bound, exiting without it",
               {logger::String("timeout", format::DurationString(bound))});
  logger::Get()->Sync();
  std::fflush(nullptr);
  std::_Exit(status);
}

// Whether the shared pool and the task groups' pool run or hold no job by the
// deadline. Looked at in short sleeps: only the end of the process waits here.
bool PoolIdleBy(ExitClock::time_point deadline) {
  for (const auto& pool : {task::Pool::Default(), taskgroup::TaskGroup::Pool()}) {
    for (;;) {
      if (pool->Busy() == 0 && pool->Queued() == 0) break;
      if (ExitClock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return true;
}

// Arms the watchdog (the mutex held): it ends the process at w.deadline unless
// done is set first.
void Arm(Watchdog& w, ExitClock::time_point deadline) {
  w.armed = true;
  w.done = false;
  w.deadline = deadline;
  w.bound = std::max<std::chrono::nanoseconds>(deadline - ExitClock::now(), std::chrono::nanoseconds(0));
  w.thread = std::thread([&w] {
    std::unique_lock lk(w.mu);
    // The deadline is read again after each wake: a provisional bound that the
    // stop's own takes over has the stop's deadline.
    while (!w.done && ExitClock::now() < w.deadline) w.cv.wait_until(lk, w.deadline);
    if (w.done) return;
    const int status = w.status;
    const auto bound = w.bound;
    std::optional<PendingStop> pending = w.pending;
    lk.unlock();
    Expire(status, bound, std::move(pending));
  });
}

}  // namespace

void LimitExit(ExitClock::time_point deadline, int status, std::optional<PendingStop> pending) {
  Watchdog& w = TheWatchdog();
  std::lock_guard lk(w.mu);
  w.status = status;
  w.pending = std::move(pending);
  if (w.armed && !w.provisional) return;
  if (w.provisional) {
    // The stop's bound takes over from a wait's own.
    w.provisional = false;
    w.deadline = deadline;
    w.bound = std::max<std::chrono::nanoseconds>(deadline - ExitClock::now(), std::chrono::nanoseconds(0));
    w.cv.notify_all();
    return;
  }
  Arm(w, deadline);
}

int Exit(int status, std::chrono::nanoseconds bound) {
  LimitExit(ExitClock::now() + bound, status);
  Watchdog& w = TheWatchdog();
  ExitClock::time_point deadline;
  {
    std::lock_guard lk(w.mu);
    deadline = w.deadline;
  }
  // The application is gone: the I/O runtime's threads go before exit tears down
  // OpenSSL and the other libraries their handlers use, and so do the pool's jobs.
  runtime::StopDefault();
  if (!PoolIdleBy(deadline)) Expire(status, w.bound, std::nullopt);
  {
    std::lock_guard lk(w.mu);
    w.done = true;
  }
  w.cv.notify_all();
  w.thread.join();
  return status;
}

void WaitWithinExitBound(std::chrono::nanoseconds bound, const std::function<void()>& wait) {
  Watchdog& w = TheWatchdog();
  bool own = false;
  {
    std::lock_guard lk(w.mu);
    if (!w.armed) {
      own = true;
      w.provisional = true;
      w.status = 1;
      w.pending.reset();
      Arm(w, ExitClock::now() + bound);
    }
  }
  wait();
  if (!own) return;
  std::thread thread;
  {
    std::lock_guard lk(w.mu);
    if (!w.provisional) return;  // the stop's bound took over: it stays
    w.done = true;
    thread = std::move(w.thread);
  }
  w.cv.notify_all();
  thread.join();
  std::lock_guard lk(w.mu);
  w.armed = false;
  w.provisional = false;
  w.done = false;
}

}  // namespace vexo::application
