#include "lib/platform/task/task.h"

#include <pthread.h>

#include <random>

namespace vexo::task {

void Supervisor::Go(std::string name, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  threads_.emplace_back([name = std::move(name), fn = std::move(fn)] {
    // Thread names show in ps/top on the camera; the kernel keeps 15 bytes.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    fn();
  });
}

void Supervisor::Join() {
  std::vector<std::jthread> ts;
  {
    std::lock_guard lk(mu_);
    ts.swap(threads_);
  }
  for (auto& t : ts) {
    if (t.joinable()) t.join();
  }
}

size_t Supervisor::Count() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

void RunEvery(const context::Context& ctx, std::chrono::nanoseconds period, const EveryOptions& opts,
              const std::function<void()>& fn) {
  std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> dist(-opts.jitter, opts.jitter);
  if (ctx.Done()) return;
  if (opts.first_tick_now) fn();
  for (;;) {
    auto wait = period;
    if (opts.jitter > 0) {
      wait = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(period.count()) * (1.0 + dist(rng))));
    }
    if (wait <= std::chrono::nanoseconds(0)) wait = std::chrono::milliseconds(1);
    if (ctx.WaitFor(wait)) return;
    fn();
  }
}

}  // namespace vexo::task
