// A bounded set of workers that take jobs one at a time. Handing over a job waits
// until a worker is free to take it, so a busy pool pushes back on its caller
// instead of queueing. Workers are started when a job finds none waiting and end
// after they have been idle for a while, so an idle tunnel holds no thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"

namespace vexo::workerpool {

using Job = std::function<void()>;

class WorkerPool {
 public:
  explicit WorkerPool(int numWorkers, std::chrono::milliseconds idleTimeout = std::chrono::seconds(20));
  // Stops the workers and waits for the jobs they are running.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Returns once a worker has taken the job; fails with "failed to add work to
  // pool error: %v" when ctx ends first (or the pool has been terminated).
  Result<void> AddWork(const Context& ctx, Job job);
  // Hands the job to an idle worker at once, or leaves it with the caller and
  // returns false when every worker is busy. Never blocks.
  bool TryAddWork(Job& job);
  // The same, for a caller that must not block: when every worker is busy, onIdle
  // is kept and called once, on a worker's thread and without the pool's lock,
  // when a worker next becomes free (the caller then tries again). Nothing is kept
  // once the pool is terminated.
  bool TryAddWork(Job& job, const std::function<void()>& onIdle);
  // Stops the workers and waits (bounded by ctx) until each has finished its
  // current job: "failed to wait for all workers to finish" when ctx ends first.
  Result<void> Terminate(const Context& ctx);

  // The workers alive now.
  int Alive();

 private:
  void Worker();
  // Under mu_: gives a job to a waiting worker or starts one; true when a
  // waiting worker is to be woken.
  bool HandOver(Job job);
  // Under mu_: the ended workers, out of threads_.
  std::vector<std::thread> TakeRetired();
  // Joins the ended workers HandOver set aside (without the lock).
  void JoinReaped();

  const int numWorkers_;
  const std::chrono::milliseconds idleTimeout_;
  std::mutex mu_;
  std::condition_variable cv_;       // workers wait here for a job
  std::condition_variable idle_cv_;  // AddWork, Terminate and the destructor wait here
  int adders_ = 0;        // AddWork calls waiting for a free worker
  int busy_ = 0;          // workers promised a job (running it or about to)
  int waiting_ = 0;       // workers alive and waiting for a job
  int alive_ = 0;         // worker threads alive (counted down last thing)
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> retired_;  // ended, not joined yet
  std::vector<std::thread> reaped_;       // taken out of threads_, to be joined
  std::deque<Job> taken_; // jobs handed over, not yet started
  std::vector<std::function<void()>> onIdle_;  // callers to tell when a worker is free
  bool terminate_ = false;
};

// A pool of at most numWorkers workers.
std::unique_ptr<WorkerPool> NewWorkerPool(int numWorkers);

}  // namespace vexo::workerpool
