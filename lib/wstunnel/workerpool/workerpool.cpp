// Threads: callers of AddWork/TryAddWork/Terminate, and the workers. Each worker
// counts itself out of alive_ and into retired_ under mu_ as its last action; ended
// workers are joined when the next one starts and by the destructor, so none
// outlives the pool (not even while tearing down its thread-local state). mu_
// guards every counter and queue.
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
  std::vector<std::thread> all;
  {
    std::unique_lock l(mu_);
    terminate_ = true;
    cv_.notify_all();
    idle_cv_.wait(l, [&] { return alive_ == 0; });
    for (auto& [id, t] : threads_) all.push_back(std::move(t));
    threads_.clear();
  }
  for (auto& t : all) t.join();
}

std::vector<std::thread> WorkerPool::TakeRetired() {
  std::vector<std::thread> out;
  for (auto id : retired_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  retired_.clear();
  return out;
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
  std::thread t([this] { Worker(); });
  threads_.emplace(t.get_id(), std::move(t));
  for (auto& r : TakeRetired()) reaped_.push_back(std::move(r));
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
  retired_.push_back(std::this_thread::get_id());
  idle_cv_.notify_all();
}

void WorkerPool::JoinReaped() {
  std::vector<std::thread> ts;
  {
    std::lock_guard l(mu_);
    ts.swap(reaped_);
  }
  for (auto& t : ts) t.join();
}

bool WorkerPool::TryAddWork(Job& job) { return TryAddWork(job, nullptr); }

bool WorkerPool::TryAddWork(Job& job, const std::function<void()>& onIdle) {
  bool wake;
  {
    std::lock_guard l(mu_);
    if (terminate_) return false;
    if (busy_ >= numWorkers_) {
      if (onIdle) onIdle_.push_back(onIdle);
      return false;
    }
    wake = HandOver(std::move(job));
    job = nullptr;
  }
  // One worker takes it; the others sleep on. Told after the lock is let go, so
  // the worker does not wake only to wait for the lock.
  if (wake) cv_.notify_one();
  JoinReaped();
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
    l.unlock();
    JoinReaped();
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
