// Threads: the timer and its handler live on the runtime (serialised by a strand,
// since a runtime may run more than one thread); passes run on the pool; Stop,
// Wait and the context's end come from any thread. State::mu guards `stopped`,
// `running`, `timer_armed`, `runs` and `pass_thread`; the timer itself is touched
// only on the strand.
#include "lib/platform/task/periodic.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "lib/platform/logging/logging.h"
#include "lib/platform/runtime/asio_runtime.h"

namespace vexo::task {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

struct Periodic::State : std::enable_shared_from_this<Periodic::State> {
  State(std::shared_ptr<runtime::Runtime> r, std::shared_ptr<Pool> p, Schedule s, std::function<void(const Context&)> f,
        PacedFn pf)
      : pool(p),
        schedule(std::move(s)),
        fn(std::move(f)),
        paced(std::move(pf)),
        strand(boost::asio::make_strand(runtime::IoContext(*r))),
        timer(strand),
        rng(std::random_device{}()) {}

  // Neither the runtime nor the pool is owned: the last reference to this state
  // may go on a runtime thread or a worker, where destroying either would wait
  // for itself. Both outlive the job (see the header).
  std::weak_ptr<Pool> pool;
  const Schedule schedule;
  const std::function<void(const Context&)> fn;  // a fixed schedule's pass
  const PacedFn paced;                            // or a pass that returns the next wait
  Context ctx;  // ends on Stop or when the caller's context ends
  CancelFunc cancel;
  context::Registration on_end;

  Strand strand;
  boost::asio::steady_timer timer;  // on the strand only
  std::mt19937_64 rng;              // on the strand only

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopped = false;
  bool running = false;
  bool timer_armed = false;
  bool triggered = false;  // a Trigger came while a pass was running
  // Numbers each wait armed (on the strand only): a wait that ran out after a
  // newer one or a trigger replaced it is no tick of its own.
  uint64_t arm_gen = 0;
  uint64_t runs = 0;
  std::thread::id pass_thread;

  std::chrono::nanoseconds NextWait() {
    auto wait = schedule.period;
    if (schedule.jitter > 0) {
      std::uniform_real_distribution<double> dist(-schedule.jitter, schedule.jitter);
      wait = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(wait.count()) * (1.0 + dist(rng))));
    }
    return std::max<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(1));
  }

  // On the strand.
  void Arm(std::chrono::nanoseconds wait) {
    {
      std::lock_guard lk(mu);
      if (stopped) return;
      timer_armed = true;
    }
    const uint64_t gen = ++arm_gen;
    timer.expires_after(wait);
    timer.async_wait(
        [self = shared_from_this(), gen](const boost::system::error_code& ec) { self->OnTimer(ec, gen); });
  }

  // On the strand. A wait cut short either ends the job (Stop) or was replaced by
  // a newer one (Trigger), which has its own handler; so was a wait that ran out
  // just as it was replaced.
  void OnTimer(const boost::system::error_code& ec, uint64_t gen) {
    if (ec == boost::asio::error::operation_aborted) {
      std::lock_guard lk(mu);
      if (stopped) {
        timer_armed = false;
        cv.notify_all();
      }
      return;
    }
    if (gen != arm_gen) return;
    Tick();
  }

  // On the strand.
  void OnTrigger() {
    {
      std::lock_guard lk(mu);
      if (stopped) return;
      if (running) {
        triggered = true;  // PassOver asks again
        return;
      }
    }
    timer.cancel();
    ++arm_gen;  // the trigger is this tick, also when the wait ran out meanwhile
    Tick();
  }

  // On the strand.
  void Tick() {
    bool start = false;
    {
      std::lock_guard lk(mu);
      timer_armed = false;
      if (stopped) {
        cv.notify_all();
        return;
      }
      if (!running) {
        running = true;
        runs++;
        start = true;
      }
    }
    if (start) StartPass();
    if (!paced) Arm(NextWait());  // a paced pass arms the next tick itself
  }

  void StartPass() {
    // Marks the pass as done however it ends: run, thrown, or dropped by the pool
    // because the context ended before a worker took it.
    struct Done {
      Done(std::shared_ptr<State> s, uint64_t n) : st(std::move(s)), pass(n) {}
      Done(const Done&) = delete;
      Done& operator=(const Done&) = delete;
      std::shared_ptr<State> st;
      const uint64_t pass;
      ~Done() { st->PassOver(pass); }
    };
    uint64_t pass;
    {
      std::lock_guard lk(mu);
      pass = runs;
    }
    auto done = std::make_shared<Done>(shared_from_this(), pass);
    auto p = pool.lock();
    if (!p) return;  // the pool has gone: the pass is dropped (done says so)
    p->Submit(ctx, schedule.name, [done](const Context& c) {
      auto& st = *done->st;
      {
        std::lock_guard lk(st.mu);
        st.pass_thread = std::this_thread::get_id();
      }
      if (!st.paced) return st.fn(c);
      std::chrono::nanoseconds next = st.schedule.period;
      try {
        next = st.paced(c);
      } catch (const std::exception& e) {
        logging::Default()->Error("background job failed",
                                  {logging::String("job", st.schedule.name), logging::String("error", e.what())});
      }
      if (next < std::chrono::nanoseconds(0)) st.cancel();  // kDone: the job has finished
      // Over, and the next tick counted as armed, in one step: Wait never sees
      // neither, and the next tick never finds this pass still running.
      {
        std::lock_guard lk(st.mu);
        if (!st.stopped) st.timer_armed = true;
        // A trigger that came meanwhile is this next tick, at once (not a second one).
        if (std::exchange(st.triggered, false)) next = std::chrono::nanoseconds(0);
      }
      st.PassOver(done->pass);
      boost::asio::post(st.strand, [self = done->st, next, pass = done->pass] {
        bool started;
        {
          std::lock_guard lk(self->mu);
          self->timer_armed = false;
          started = self->runs != pass;
        }
        // A trigger that came after this pass ended has started the next one
        // already, and that pass arms the tick after it.
        if (!started) self->Arm(next);
        self->cv.notify_all();
      });
    });
  }

  // The pass numbered n is over (a later pass may already run: it is left alone).
  void PassOver(uint64_t n) {
    std::lock_guard lk(mu);
    if (!running || runs != n) return;
    running = false;
    pass_thread = {};
    cv.notify_all();
    if (std::exchange(triggered, false) && !stopped) {
      boost::asio::post(strand, [self = shared_from_this()] { self->OnTrigger(); });
    }
  }

  // From any thread, once: when ctx ends.
  void OnEnd() {
    {
      std::lock_guard lk(mu);
      stopped = true;
      cv.notify_all();
    }
    boost::asio::post(strand, [self = shared_from_this()] { self->timer.cancel(); });
  }
};

Periodic Start(std::shared_ptr<Periodic::State> st, const Context& ctx) {
  std::tie(st->ctx, st->cancel) = context::WithCancel(ctx);
  // The registration holds the state weakly: the state owns it.
  std::weak_ptr<Periodic::State> w = st;
  st->on_end = st->ctx.OnCancel([w] {
    if (auto s = w.lock()) s->OnEnd();
  });
  {
    std::lock_guard lk(st->mu);
    if (!st->stopped) st->timer_armed = true;  // the first arming is posted below
  }
  boost::asio::post(st->strand, [st] {
    {
      std::lock_guard lk(st->mu);
      st->timer_armed = false;
    }
    if (st->schedule.first_tick_now) {
      st->Tick();
    } else {
      st->Arm(st->paced ? st->schedule.period : st->NextWait());
    }
    st->cv.notify_all();
  });
  return Periodic(st);
}

Periodic Every(std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<Pool> pool, const Context& ctx,
               Schedule schedule, std::function<void(const Context&)> fn) {
  auto rtp = runtime::OrDefault(std::move(rt));
  return Start(std::make_shared<Periodic::State>(rtp, OrDefault(std::move(pool)), std::move(schedule), std::move(fn),
                                                 nullptr),
               ctx);
}

Periodic Repeat(std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<Pool> pool, const Context& ctx,
                std::string name, std::chrono::nanoseconds first_wait, PacedFn fn) {
  auto rtp = runtime::OrDefault(std::move(rt));
  Schedule s{.period = std::max<std::chrono::nanoseconds>(first_wait, std::chrono::nanoseconds(0)),
             .first_tick_now = false,
             .name = std::move(name)};
  return Start(std::make_shared<Periodic::State>(rtp, OrDefault(std::move(pool)), std::move(s), nullptr, std::move(fn)),
               ctx);
}

Periodic& Periodic::operator=(Periodic&& o) noexcept {
  if (this != &o) {
    Close();
    st_ = std::move(o.st_);
  }
  return *this;
}

Periodic::~Periodic() { Close(); }

void Periodic::Stop() {
  if (st_ && st_->cancel) st_->cancel();
}

void Periodic::Wait() const {
  if (!st_) return;
  std::unique_lock lk(st_->mu);
  if (st_->running && st_->pass_thread == std::this_thread::get_id()) return;
  st_->cv.wait(lk, [&] { return st_->stopped && !st_->running && !st_->timer_armed; });
}

void Periodic::Trigger() {
  if (!st_) return;
  boost::asio::post(st_->strand, [st = st_] { st->OnTrigger(); });
}

void Periodic::Close() {
  Stop();
  Wait();
}

bool Periodic::Stopped() const {
  if (!st_) return true;
  std::lock_guard lk(st_->mu);
  return st_->stopped && !st_->running && !st_->timer_armed;
}

uint64_t Periodic::Runs() const {
  if (!st_) return 0;
  std::lock_guard lk(st_->mu);
  return st_->runs;
}

}  // namespace vexo::task
