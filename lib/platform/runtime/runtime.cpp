#include "lib/platform/runtime/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "lib/platform/runtime/asio_runtime.h"
#include "lib/platform/runtime/await.h"
#include "lib/platform/runtime/stop.h"

namespace vexo::runtime {

namespace {
// The runtime whose thread this is (null on any other thread).
thread_local const Runtime::Impl* current_runtime = nullptr;
// How long Stop lets queued work run before stopping anyway.
constexpr auto kStopDrain = std::chrono::seconds(2);
}  // namespace

Runtime::Runtime(RuntimeOptions opts) : impl_(std::make_unique<Impl>(std::max(1, opts.threads))) {
  auto& s = *impl_;
  s.threads.reserve(static_cast<size_t>(s.count));
  std::string name = opts.name.substr(0, 15);
  for (int i = 0; i < s.count; i++) {
    s.threads.emplace_back([&s, name] {
      pthread_setname_np(pthread_self(), name.c_str());
      current_runtime = &s;
      s.io.run();
      current_runtime = nullptr;
      if (s.orphaned) delete &s;
    });
  }
}

Runtime::~Runtime() {
  auto& s = *impl_;
  s.work.reset();
  s.io.stop();
  bool own = false;
  for (auto& t : s.threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      own = true;
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  if (own) {
    // The last reference went in a handler on the runtime's own thread: its loop
    // is still inside that handler and touches the loop's state once it returns,
    // so the loop cannot be torn down here. The thread frees it when its loop
    // has returned, right after this handler (the loop is stopped).
    s.orphaned = true;
    (void)impl_.release();
  }
}

void Stop(Runtime& rt) {
  auto& s = rt.impl();
  if (s.InThread()) return;
  if (!s.io.stopped() && !s.threads.empty()) {
    // What callers posted before (the closes of dropped connections) runs first;
    // a loop that does not get there in time is stopped all the same.
    auto reached = std::make_shared<std::promise<void>>();
    auto marker = reached->get_future();
    boost::asio::post(s.io, [reached] { reached->set_value(); });
    (void)marker.wait_for(kStopDrain);
  }
  s.work.reset();
  s.io.stop();
  for (auto& t : s.threads) {
    if (t.joinable()) t.join();
  }
  s.threads.clear();
}

namespace {
std::shared_ptr<Runtime>*& DefaultSlot() {
  static std::shared_ptr<Runtime>* slot = nullptr;
  return slot;
}
std::mutex default_mu;
}  // namespace

std::shared_ptr<Runtime> Runtime::Default() {
  // Never destroyed: sockets of static objects may still use it at exit (they
  // find it stopped once StopDefault has run).
  std::lock_guard lk(default_mu);
  auto*& slot = DefaultSlot();
  if (slot == nullptr) slot = new std::shared_ptr<Runtime>(std::make_shared<Runtime>());
  return *slot;
}

void StopDefault() {
  std::shared_ptr<Runtime> rt;
  {
    std::lock_guard lk(default_mu);
    if (DefaultSlot() != nullptr) rt = *DefaultSlot();
  }
  if (rt) Stop(*rt);
}

void Runtime::Post(std::function<void()> fn) { boost::asio::post(impl_->io, std::move(fn)); }

int Runtime::Threads() const { return impl_->count; }

bool Runtime::Impl::InThread() const { return current_runtime == this; }

}  // namespace vexo::runtime

namespace vexo::runtime {
bool OnRuntimeThread() { return current_runtime != nullptr; }
}  // namespace vexo::runtime
