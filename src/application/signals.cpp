#include "src/application/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace vexo::application {

namespace {

int g_pipe[2] = {-1, -1};
std::atomic<bool> g_signalled{false};
// The first signal's time on the steady clock (CLOCK_MONOTONIC), in nanoseconds.
std::atomic<int64_t> g_signal_time{0};
static_assert(std::atomic<int64_t>::is_always_lock_free);

// Async-signal-safe: one byte for the first signal, nothing for the others.
void OnSignal(int) {
  bool expected = false;
  if (!g_signalled.compare_exchange_strong(expected, true)) return;
  const int saved = errno;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  g_signal_time.store(int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec);
  const char b = 1;
  (void)::write(g_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void ShutdownSignal::Wait() {
  char b;
  for (;;) {
    // Wait in poll, which a signal always interrupts, rather than in a read that
    // SA_RESTART resumes: a runtime that defers handlers until a blocking call
    // returns (ThreadSanitizer's) would otherwise never run the handler here.
    pollfd p{g_pipe[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return;
    ssize_t n = ::read(g_pipe[0], &b, 1);
    if (n == 1) {
      // Leave the byte for a later Wait.
      (void)::write(g_pipe[1], &b, 1);
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

ShutdownSignal& shutdownSignal() {
  static ShutdownSignal s;
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
  return s;
}

std::optional<std::chrono::steady_clock::time_point> ShutdownSignalTime() {
  const int64_t t = g_signal_time.load();
  if (t == 0) return std::nullopt;
  // The steady clock is CLOCK_MONOTONIC.
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(t));
}

}  // namespace vexo::application
