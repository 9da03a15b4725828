// Threads: the callers of Submit, and the workers. A worker that ends puts itself
// on `retired`; ended workers are joined by the next Submit that starts one and
// by the destructor, so none outlives the pool, not even while tearing down its
// thread-local state (which the process's exit would otherwise free under it).
// State::mu guards every field of State.
#include "lib/platform/task/pool.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/platform/logging/logging.h"

namespace vexo::task {

struct Pool::State {
  explicit State(PoolOptions o) : opts(std::move(o)) {}

  struct Item {
    Context ctx;
    std::string name;
    Job job;
  };

  const PoolOptions opts;
  mutable std::mutex mu;
  std::condition_variable work_cv;  // idle workers wait here for a job
  std::condition_variable done_cv;  // the destructor waits here for running jobs
  std::deque<Item> queue;
  int workers = 0;
  int idle = 0;
  std::map<std::thread::id, std::thread> threads;
  std::vector<std::thread::id> retired;  // ended, not joined yet
  int busy = 0;
  bool closing = false;

  static void Worker(const std::shared_ptr<State>& st);
};

namespace {

void RunJob(const Context& ctx, const std::string& name, const Job& job) {
  try {
    job(ctx);
  } catch (const std::exception& e) {
    logging::Default()->Error("background job failed", {logging::String("job", name), logging::String("error", e.what())});
  } catch (...) {
    logging::Default()->Error("background job failed", {logging::String("job", name)});
  }
}

}  // namespace

void Pool::State::Worker(const std::shared_ptr<State>& st) {
  pthread_setname_np(pthread_self(), st->opts.name.substr(0, 15).c_str());
  std::unique_lock lk(st->mu);
  for (;;) {
    if (st->queue.empty()) {
      if (st->closing) break;
      st->idle++;
      bool got = st->work_cv.wait_for(lk, st->opts.idle_timeout, [&] { return !st->queue.empty() || st->closing; });
      st->idle--;
      if (!got) break;  // idle for the whole time-out: retire
      continue;
    }
    Item it = std::move(st->queue.front());
    st->queue.pop_front();
    const bool run = !it.ctx.Done();  // else its owner has gone: drop it uncalled
    st->busy++;
    lk.unlock();
    if (run) RunJob(it.ctx, it.name, it.job);
    // Whatever the job captured goes before the pool counts it as done, so a
    // waiter never sees "not busy" while the job's objects still live.
    it = Item{};
    lk.lock();
    st->busy--;
    st->done_cv.notify_all();
  }
  st->workers--;
  st->retired.push_back(std::this_thread::get_id());
  st->done_cv.notify_all();
}

namespace {
// Under mu: the ended workers, out of the table, to be joined without the lock.
std::vector<std::thread> TakeRetired(Pool::State& st) {
  std::vector<std::thread> out;
  for (auto id : st.retired) {
    auto it = st.threads.find(id);
    if (it == st.threads.end()) continue;
    out.push_back(std::move(it->second));
    st.threads.erase(it);
  }
  st.retired.clear();
  return out;
}
}  // namespace

Pool::Pool(PoolOptions opts) {
  opts.max_workers = std::max(1, opts.max_workers);
  if (opts.idle_timeout <= std::chrono::milliseconds(0)) opts.idle_timeout = std::chrono::milliseconds(1);
  st_ = std::make_shared<State>(std::move(opts));
}

namespace {
// Closes the pool and joins its workers; with the queue left in place, they run
// it before they end (a worker ends only on an empty queue).
void CloseAndJoin(Pool::State& st, std::deque<Pool::State::Item>* dropped) {
  std::unique_lock lk(st.mu);
  st.closing = true;
  if (dropped != nullptr) dropped->swap(st.queue);
  st.work_cv.notify_all();
  st.done_cv.wait(lk, [&] { return st.workers == 0; });
  std::vector<std::thread> all;
  for (auto& [id, t] : st.threads) all.push_back(std::move(t));
  st.threads.clear();
  st.retired.clear();
  lk.unlock();
  for (auto& t : all) t.join();
}
}  // namespace

void Pool::Drain() { CloseAndJoin(*st_, nullptr); }

Pool::~Pool() {
  std::deque<State::Item> dropped;
  CloseAndJoin(*st_, &dropped);
}

std::shared_ptr<Pool> Pool::Default() {
  // Never destroyed: jobs of static objects may still be submitted at exit.
  static auto* p = [] {
    auto* made = new std::shared_ptr<Pool>(std::make_shared<Pool>());
    std::atexit([] { Default()->JoinEnded(); });
    return made;
  }();
  return *p;
}

void Pool::JoinEnded() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lk(st_->mu);
    ended = TakeRetired(*st_);
  }
  for (auto& t : ended) t.join();
}

void Pool::Submit(const Context& ctx, std::string name, Job job) {
  if (!job) return;
  std::vector<std::thread> reap;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closing) return;
    st_->queue.push_back(State::Item{ctx, std::move(name), std::move(job)});
    // Wake an idle worker, or start one when every worker alive already has a job.
    if (st_->idle > static_cast<int>(st_->queue.size()) - 1) {
      st_->work_cv.notify_one();
    } else if (st_->workers < st_->opts.max_workers) {
      try {
        std::thread t([st = st_] { State::Worker(st); });
        st_->workers++;
        st_->threads.emplace(t.get_id(), std::move(t));
      } catch (const std::system_error&) {
        // No thread to be had now: the job waits for a worker alive or the
        // next one started.
        st_->work_cv.notify_one();
      }
      reap = TakeRetired(*st_);
    } else {
      st_->work_cv.notify_one();
    }
  }
  for (auto& t : reap) t.join();
}

int Pool::Workers() const {
  std::lock_guard lk(st_->mu);
  return st_->workers;
}

int Pool::Busy() const {
  std::lock_guard lk(st_->mu);
  return st_->busy;
}

size_t Pool::Queued() const {
  std::lock_guard lk(st_->mu);
  return st_->queue.size();
}

}  // namespace vexo::task
