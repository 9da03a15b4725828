#include "lib/platform/context/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "lib/platform/runtime/asio_runtime.h"

namespace vexo::context {

const errors::Error& Canceled() {
  static const errors::Error e = errors::Error::New("context canceled");
  return e;
}

const errors::Error& DeadlineExceeded() {
  static const errors::Error e = errors::Error::New("context deadline exceeded");
  return e;
}

namespace detail {

struct State : std::enable_shared_from_this<State> {
  std::mutex mu;
  std::condition_variable cv;
  errors::Error err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  uint64_t running_id = 0;
  std::thread::id running_thread;
  Registration parent_reg;  // propagation from the parent; dropped once we end
  uint64_t timer_id = 0;

  ~State();
  void Cancel(const errors::Error& why);
  void Unregister(uint64_t id);
};

namespace {

// The deadlines of all contexts: one ordered table and one timer on the process's
// I/O runtime, set for the earliest entry. The table is guarded by mu_; the timer
// is touched only on the runtime's threads (Rearm is posted there), so deadlines
// cost no thread of their own. A deadline fires by cancelling its context on a
// runtime thread, which is why OnCancel callbacks must stay short.
class Timers {
 public:
  static Timers& Get() {
    static Timers* t = new Timers();  // never destroyed: the runtime it uses lives for the process
    return *t;
  }
  uint64_t Add(Clock::time_point tp, std::weak_ptr<State> s) {
    bool earliest;
    uint64_t id;
    {
      std::lock_guard lk(mu_);
      id = ++next_;
      earliest = entries_.empty() || tp < entries_.begin()->first.first;
      entries_.emplace(Key{tp, id}, std::move(s));
      ids_[id] = tp;
    }
    // A later deadline is seen when the timer fires for the earlier one.
    if (earliest) boost::asio::post(strand_, [this] { Rearm(); });
    return id;
  }
  void Remove(uint64_t id) {
    // The timer is left as it is: firing for a removed entry only finds nothing due.
    std::lock_guard lk(mu_);
    auto it = ids_.find(id);
    if (it == ids_.end()) return;
    entries_.erase(Key{it->second, id});
    ids_.erase(it);
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  Timers()
      : rt_(runtime::Runtime::Default()),
        strand_(boost::asio::make_strand(runtime::IoContext(*rt_))),
        timer_(strand_) {}

  // On the strand: fires what is due, then sets the timer for the next entry.
  void Rearm() {
    std::vector<std::weak_ptr<State>> due;
    std::optional<Clock::time_point> next;
    {
      std::lock_guard lk(mu_);
      const auto now = Clock::now();
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        auto first = entries_.begin();
        due.push_back(std::move(first->second));
        ids_.erase(first->first.second);
        entries_.erase(first);
      }
      if (!entries_.empty()) next = entries_.begin()->first.first;
    }
    for (auto& w : due) {
      if (auto s = w.lock()) s->Cancel(DeadlineExceeded());
    }
    if (!next) return;
    if (armed_ && *next >= armed_at_) return;  // the armed wait comes first
    armed_ = true;
    armed_at_ = *next;
    timer_.expires_at(*next);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec == boost::asio::error::operation_aborted) return;  // re-armed earlier
      armed_ = false;
      Rearm();
    });
  }

  std::shared_ptr<runtime::Runtime> rt_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::steady_timer timer_;  // on the strand
  bool armed_ = false;               // on the strand
  Clock::time_point armed_at_{};     // on the strand
  std::mutex mu_;
  std::map<Key, std::weak_ptr<State>> entries_;
  std::map<uint64_t, Clock::time_point> ids_;
  uint64_t next_ = 0;
};

}  // namespace

State::~State() {
  if (timer_id) Timers::Get().Remove(timer_id);
}

void State::Cancel(const errors::Error& why) {
  std::map<uint64_t, std::function<void()>> cbs;
  Registration parent;
  uint64_t timer = 0;
  {
    std::lock_guard lk(mu);
    if (err) return;
    err = why;
    cbs.swap(callbacks);
    parent = std::move(parent_reg);
    timer = timer_id;
    timer_id = 0;
    cv.notify_all();
  }
  if (timer) Timers::Get().Remove(timer);
  parent.Reset();
  for (auto& [id, cb] : cbs) {
    {
      std::lock_guard lk(mu);
      running_id = id;
      running_thread = std::this_thread::get_id();
    }
    cb();
    {
      std::lock_guard lk(mu);
      running_id = 0;
      cv.notify_all();
    }
  }
}

void State::Unregister(uint64_t id) {
  std::unique_lock lk(mu);
  if (callbacks.erase(id)) return;
  while (running_id == id && running_thread != std::this_thread::get_id()) cv.wait(lk);
}

}  // namespace detail

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Registration::Reset() {
  if (state_ && id_) state_->Unregister(id_);
  state_.reset();
  id_ = 0;
}

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return static_cast<bool>(state_->err);
}

errors::Error Context::Err() const {
  if (!state_) return {};
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

std::optional<Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return *d - Clock::now();
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point tp) const {
  if (!state_) {
    std::this_thread::sleep_until(tp);
    return false;
  }
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_until(lk, tp, [&] { return static_cast<bool>(state_->err); });
}

void Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return static_cast<bool>(state_->err); });
}

Registration Context::OnCancel(std::function<void()> cb) const {
  if (!state_) return {};
  {
    std::lock_guard lk(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(cb));
      return Registration(state_, id);
    }
  }
  cb();
  return {};
}

std::pair<Context, CancelFunc> WithDeadlineImpl(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<detail::State>();
  auto pd = parent.Deadline();
  if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  s->deadline = deadline;
  std::weak_ptr<detail::State> w = s;
  Context child(s);
  // Propagate the parent's end with its reason.
  std::weak_ptr<detail::State> pw = parent.state_;
  Registration reg = parent.OnCancel([w, pw] {
    auto st = w.lock();
    auto ps = pw.lock();
    if (!st || !ps) return;
    errors::Error why;
    {
      std::lock_guard lk(ps->mu);
      why = ps->err;
    }
    st->Cancel(why ? why : Canceled());
  });
  {
    std::lock_guard lk(s->mu);
    if (!s->err) s->parent_reg = std::move(reg);
  }
  if (deadline && !child.Done()) {
    if (*deadline <= Clock::now()) {
      s->Cancel(DeadlineExceeded());
    } else {
      uint64_t id = detail::Timers::Get().Add(*deadline, w);
      std::lock_guard lk(s->mu);
      if (!s->err) s->timer_id = id;
      else detail::Timers::Get().Remove(id);
    }
  }
  CancelFunc cancel = [w] {
    if (auto st = w.lock()) st->Cancel(Canceled());
  };
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return WithDeadlineImpl(parent, std::nullopt); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return WithDeadlineImpl(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadlineImpl(parent, Clock::now() + timeout);
}

}  // namespace vexo::context
