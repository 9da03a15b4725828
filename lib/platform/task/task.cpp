#include "lib/platform/task/task.h"

#include <pthread.h>


namespace vexo::task {

void Supervisor::Go(std::string name, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  ++running_;
  threads_.emplace_back([this, name = std::move(name), fn = std::move(fn)] {
    // Thread names show in ps/top on the camera; the kernel keeps 15 bytes.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    fn();
    // Told under the lock: the supervisor outlives every thread it joins.
    std::lock_guard done(mu_);
    --running_;
    ended_.notify_all();
  });
}

bool Supervisor::JoinWithin(std::chrono::nanoseconds within) {
  {
    std::unique_lock lk(mu_);
    if (!ended_.wait_for(lk, within, [this] { return running_ == 0; })) return false;
  }
  Join();
  return true;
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

}  // namespace vexo::task
