#include "lib/platform/task/task.h"

#include <pthread.h>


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

}  // namespace vexo::task
