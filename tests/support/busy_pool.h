// A worker pool made busy by a test: every worker it can start holds a job that
// waits until the test lets go, and one job more waits in its queue, so that
// from then on a job given to that pool waits too. For tests of work that must
// go on however busy a pool is (the process's pool above all).
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "lib/platform/context/context.h"
#include "lib/platform/task/pool.h"
#include "tests/support/gate.h"

namespace vexo::support {

class BusyPool {
 public:
  // Holds pool's workers; Held() says whether it got them all within a bound.
  explicit BusyPool(std::shared_ptr<task::Pool> pool) : pool_(std::move(pool)) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Held() && std::chrono::steady_clock::now() < end) {
      const int busy = pool_->Busy();
      pool_->Submit(Context::Background(), "held by a test",
                    [release = release_](const Context&) { (void)release->Wait(std::chrono::seconds(60)); });
      // A worker took it, or it waits in the queue behind workers all held.
      while (!Held() && pool_->Busy() == busy && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  // Lets the jobs go and waits (bounded) until they have ended.
  ~BusyPool() {
    release_->Open();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((pool_->Busy() > 0 || pool_->Queued() > 0) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  BusyPool(const BusyPool&) = delete;
  BusyPool& operator=(const BusyPool&) = delete;

  // Every worker holds a job of this and one more waits.
  bool Held() const { return pool_->Queued() > 0 && pool_->Busy() == pool_->Workers(); }

 private:
  std::shared_ptr<task::Pool> pool_;
  std::shared_ptr<Gate> release_ = std::make_shared<Gate>();  // shared with the jobs, which may outlive this
};

}  // namespace vexo::support
