// Threads: callers of AddWork/TryAddWork/Terminate, and the workers. Workers are
// detached; each counts itself out of alive_ under mu_ as its last action, and the
// destructor waits for alive_ to reach zero, so no worker touches the pool after
// it is gone. mu_ guards every counter and queue.
#include "lib/wstunnel/workerpool/workerpool.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <string>

#include "lib/platform/format/format.h"

namespace vexo::workerpool {

WorkerPool::WorkerPool(int numWorkers, std::chrono::milliseconds idleTimeout)
    : numWorkers_(numWorkers), idleTimeout_(std::max(idleTimeout, std::chrono::milliseconds(1))) {}

WorkerPool::~WorkerPool() {
  std::unique_lock l(mu_);
  terminate_ = true;
  cv_.notify_all();
  idle_cv_.wait(l, [&] { return alive_ == 0; });
}

std::unique_ptr<WorkerPool> NewWorkerPool(int numWorkers) { return std::make_unique<WorkerPool>(numWorkers); }

int WorkerPool::Alive() {
  std::lock_guard l(mu_);
  return alive_;
}

bool WorkerPool::HandOver(Job job) {
  busy_++;
  taken_.push_back(std::move(job));
  // A worker told before it has woken is still counted as waiting, so this
  // starts one exactly when the waiting ones are all spoken for.
  if (waiting_ >= static_cast<int>(taken_.size())) return true;
  alive_++;
  std::thread([this] { Worker(); }).detach();
  return false;
}

void WorkerPool::Worker() {
  // Shown by the system's thread list (at most 15 characters).
  pthread_setname_np(pthread_self(), "tunnel-worker");
  std::unique_lock l(mu_);
  while (true) {
    if (taken_.empty() && !terminate_) {
      waiting_++;
      bool got = cv_.wait_for(l, idleTimeout_, [&] { return !taken_.empty() || terminate_; });
      waiting_--;
      if (!got) break;  // idle for the whole time-out: retire
    }
    if (taken_.empty()) break;  // terminated
    Job job = std::move(taken_.front());
    taken_.pop_front();
    l.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      std::printf("Recovered in f %s\n", e.what());
      std::fflush(stdout);
    } catch (...) {
      std::printf("Recovered in f %s\n", "unknown panic");
      std::fflush(stdout);
    }
    job = nullptr;
    l.lock();
    busy_--;
    if (adders_ > 0) idle_cv_.notify_one();  // a waiting AddWork may hand over now
    if (!onIdle_.empty()) {
      // Callers that found every worker busy: one of them may hand over now.
      auto tell = std::move(onIdle_);
      onIdle_.clear();
      l.unlock();
      for (auto& fn : tell) fn();
      l.lock();
    }
  }
  alive_--;
  idle_cv_.notify_all();
}

bool WorkerPool::TryAddWork(Job& job) { return TryAddWork(job, nullptr); }

bool WorkerPool::TryAddWork(Job& job, std::function<void()> onIdle) {
  bool wake;
  {
    std::lock_guard l(mu_);
    if (terminate_) return false;
    if (busy_ >= numWorkers_) {
      if (onIdle) onIdle_.push_back(std::move(onIdle));
      return false;
    }
    wake = HandOver(std::move(job));
    job = nullptr;
  }
  // One worker takes it; the others sleep on. Told after the lock is let go, so
  // the worker does not wake only to wait for the lock.
  if (wake) cv_.notify_one();
  return true;
}

Result<void> WorkerPool::AddWork(const Context& ctx, Job job) {
  if (TryAddWork(job)) return errors::Ok();
  context::Registration reg = ctx.OnCancel([this] {
    { std::lock_guard l(mu_); }
    idle_cv_.notify_all();
  });
  std::unique_lock l(mu_);
  adders_++;
  idle_cv_.wait(l, [&] { return busy_ < numWorkers_ || terminate_ || ctx.Done(); });
  adders_--;
  if (busy_ < numWorkers_ && !terminate_) {
    if (HandOver(std::move(job))) cv_.notify_one();
    return errors::Ok();
  }
  Error cause = ctx.Done() ? ctx.Err() : Error::New("worker pool terminated");
  return errors::Fail(Errorf("failed to add work to pool error: %v", cause));
}

Result<void> WorkerPool::Terminate(const Context& ctx) {
  context::Registration reg = ctx.OnCancel([this] {
    { std::lock_guard l(mu_); }
    idle_cv_.notify_all();
  });
  std::unique_lock l(mu_);
  terminate_ = true;
  onIdle_.clear();
  cv_.notify_all();
  idle_cv_.notify_all();
  idle_cv_.wait(l, [&] { return alive_ == 0 || ctx.Done(); });
  if (alive_ != 0) return errors::Fail(Error::New("failed to wait for all workers to finish"));
  return errors::Ok();
}

}  // namespace vexo::workerpool
