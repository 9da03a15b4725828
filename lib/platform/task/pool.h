// The process's pool of workers for blocking work: a camera call, a file write,
// the body of a periodic job. Workers are started when a job finds none idle (up
// to a bound) and end after they have been idle for a while, so an idle process
// holds no worker at all. Jobs beyond the bound wait in a queue, in order.
//
// Every job is bound to a Context: a job whose context has ended before a worker
// takes it is dropped without being called, and the job receives the context so
// that its blocking calls honour it. A job that throws is logged with its name and
// the worker goes on with the next job.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lib/platform/context/context.h"

namespace vexo::task {

using Job = std::function<void(const Context&)>;

struct PoolOptions {
  // Workers alive at most; at least one.
  int max_workers = 4;
  // A worker that has had no job for this long ends.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(10)};
  // Thread name shown by the system (at most 15 characters are kept).
  std::string name = "vexo-work";
};

class Pool {
 public:
  explicit Pool(PoolOptions opts = {});
  // Drops the jobs still queued and waits for the running ones to return (so a
  // job must not destroy its own pool).
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The process-wide pool, created on first use and kept for the process's life
  // (its ended workers are joined at exit).
  static std::shared_ptr<Pool> Default();

  // Queues job to run with ctx on a worker. Never blocks, nor throws when no
  // thread can be had for a new worker (the job then waits for a worker alive or
  // the next one started). `name` appears in the log line of a job that throws.
  // After the pool has begun to close, the job is dropped.
  void Submit(const Context& ctx, std::string name, Job job);

  // Runs the jobs still queued (those whose context has not ended), then ends the
  // workers and joins them; a Submit from then on is dropped. For an owner whose
  // queued jobs must still be answered (a server's handlers at its close).
  void Drain();

  // Joins the workers that have ended for want of jobs (the others go on): the
  // process-wide pools do it at exit, so that no ended worker is still tearing
  // its thread down while the exit frees what it uses.
  void JoinEnded();

  // Workers alive, workers running a job, jobs waiting for a worker.
  int Workers() const;
  int Busy() const;
  size_t Queued() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// The pool to use when an option left it empty.
inline std::shared_ptr<Pool> OrDefault(std::shared_ptr<Pool> p) { return p ? p : Pool::Default(); }

}  // namespace vexo::task
