// The I/O runtime: one io_context run by a small fixed set of threads (one by
// default) on which the sockets of the process live. Components that open sockets
// take a runtime in their options; without one they use Default(), the process's
// own. Sockets are read and written asynchronously on the runtime's threads; work
// that blocks never runs there (see await.h for the one bridge that lets a caller
// block on an asynchronous operation).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vexo::runtime {

struct RuntimeOptions {
  // Threads that run the event loop; at least one.
  int threads = 1;
  // Thread name shown by the system (at most 15 characters are kept).
  std::string name = "vexo-io";
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions opts = {});
  // Stops the event loop and joins its threads; whatever is still pending is
  // dropped. Everything that uses the runtime must be gone by then.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, started on first use and kept for the process's life.
  static std::shared_ptr<Runtime> Default();

  // Runs fn on one of the runtime's threads.
  void Post(std::function<void()> fn);
  int Threads() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The runtime to use when an option left it empty.
inline std::shared_ptr<Runtime> OrDefault(std::shared_ptr<Runtime> rt) { return rt ? rt : Runtime::Default(); }

}  // namespace vexo::runtime
