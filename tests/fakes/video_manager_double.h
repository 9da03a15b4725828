// A stand-in for the camera's local video manager on loopback: its health route
// answers up (200), down (503) or slow (no answer until the request gives up or
// the double stops, at most a bound), and its live-stream restart answers with a
// chosen status (200 by default) or hangs until released or stopped.
// Every request is logged.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "lib/platform/errors/error.h"
#include "tests/fakes/double_server.h"
#include "tests/fakes/scripted.h"

namespace vexo::fakes {

namespace video_manager_paths {
inline constexpr const char* kHealth = "/api/v1/health";
inline constexpr const char* kStreamRestart = "/v1/live/stream/restart";
}  // namespace video_manager_paths

class VideoManagerDouble {
 public:
  enum class Health { Up, Down, Slow };

  VideoManagerDouble() = default;
  ~VideoManagerDouble();

  // addr "127.0.0.1:0" picks a free port.
  errors::Result<void> Start(const std::string& addr = "127.0.0.1:0");
  void Stop();
  std::string Addr() const { return server_.Addr(); }
  int Port() const;
  std::string URL() const { return "http://" + Addr(); }

  void SetHealth(Health h) { health_.store(h); }
  // Longest a slow answer is held back.
  void SetSlowBound(std::chrono::milliseconds d) { slow_bound_ = d; }
  // The live-stream restart's answer status; with Hang(true) it is held back
  // (at most 30 s) until Hang(false) or Stop.
  void SetStatus(int status);
  void Hang(bool hang);

  RequestLog& Log() { return log_; }
  size_t HealthChecks() const { return log_.Count("GET", video_manager_paths::kHealth); }

 private:
  void Serve(http::ResponseWriter& w, http::Request& req);

  DoubleServer server_;
  RequestLog log_;
  std::atomic<Health> health_{Health::Up};
  std::chrono::milliseconds slow_bound_{5000};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int restart_status_ = 200;
  bool hang_ = false;
};

}  // namespace vexo::fakes
