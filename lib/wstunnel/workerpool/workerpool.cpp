#include "lib/wstunnel/workerpool/workerpool.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <string>

#include "lib/platform/format/format.h"

namespace vexo::workerpool {

WorkerPool::WorkerPool(int numWorkers) : numWorkers_(numWorkers) {
  threads_.reserve(numWorkers);
  for (int i = 0; i < numWorkers; i++) threads_.emplace_back([this] { Worker(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard l(mu_);
    terminate_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::unique_ptr<WorkerPool> NewWorkerPool(int numWorkers) { return std::make_unique<WorkerPool>(numWorkers); }

void WorkerPool::Worker() {
  // Shown by the system's thread list (at most 15 characters).
  pthread_setname_np(pthread_self(), "tunnel-worker");
  std::unique_lock l(mu_);
  while (true) {
    idle_++;
    if (adders_ > 0) idle_cv_.notify_one();  // a waiting AddWork may hand over now
    if (!onIdle_.empty()) {
      // Callers that found every worker busy: one of them may hand over now.
      auto tell = std::move(onIdle_);
      onIdle_.clear();
      l.unlock();
      for (auto& fn : tell) fn();
      l.lock();
    }
    cv_.wait(l, [&] { return !taken_.empty() || terminate_; });
    if (taken_.empty()) {
      idle_--;
      break;
    }
    // idle_ was already decremented by the AddWork that promised us this job.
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
    l.lock();
  }
  ended_++;
  idle_cv_.notify_all();
}

bool WorkerPool::TryAddWork(Job& job) { return TryAddWork(job, nullptr); }

bool WorkerPool::TryAddWork(Job& job, std::function<void()> onIdle) {
  {
    std::lock_guard l(mu_);
    if (terminate_) return false;
    if (idle_ == 0) {
      if (onIdle) onIdle_.push_back(std::move(onIdle));
      return false;
    }
    idle_--;
    taken_.push_back(std::move(job));
  }
  // One worker takes it; the others sleep on. Told after the lock is let go, so
  // the worker does not wake only to wait for the lock.
  cv_.notify_one();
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
  idle_cv_.wait(l, [&] { return idle_ > 0 || terminate_ || ctx.Done(); });
  adders_--;
  if (idle_ > 0 && !terminate_) {
    idle_--;
    taken_.push_back(std::move(job));
    cv_.notify_one();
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
  idle_cv_.wait(l, [&] { return ended_ == numWorkers_ || ctx.Done(); });
  if (ended_ != numWorkers_) return errors::Fail(Error::New("failed to wait for all workers to finish"));
  return errors::Ok();
}

}  // namespace vexo::workerpool
