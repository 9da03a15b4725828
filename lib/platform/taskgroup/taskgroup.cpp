#include "lib/platform/taskgroup/taskgroup.h"

namespace vexo::taskgroup {

TaskGroup::TaskGroup(const context::Context& parent, int limit) : limit_(limit) {
  std::tie(ctx_, cancel_) = context::WithCancel(parent);
}

TaskGroup::~TaskGroup() {
  (void)Wait();  // nobody is left to read the error
  cancel_();
}

void TaskGroup::Go(std::function<errors::Result<void>(const context::Context&)> fn) {
  {
    std::unique_lock lk(mu_);
    if (limit_ > 0) cv_.wait(lk, [&] { return running_ < limit_; });
    ++running_;
  }
  threads_.emplace_back([this, fn = std::move(fn)] {
    auto r = fn(ctx_);
    std::lock_guard lk(mu_);
    if (!r && !first_) {
      first_ = r.error();
      cancel_();
    }
    --running_;
    cv_.notify_all();
  });
}

errors::Result<void> TaskGroup::Wait() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  std::lock_guard lk(mu_);
  if (first_) return errors::Fail(first_);
  return {};
}

}  // namespace vexo::taskgroup
