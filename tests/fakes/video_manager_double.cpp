/*
 * Answers two routes, health and stream restart, from one handler, Serve, which the server runs
 * for each request. The setters and Stop change what Serve reads: the restart status and the hold
 * flags lie under mu_, and cv_ wakes handlers that are holding an answer back. Whatever the route,
 * the request is logged before its answer is written.
 */
#include "tests/fakes/video_manager_double.h"

namespace vexo::fakes {

VideoManagerDouble::~VideoManagerDouble() { Stop(); }

errors::Result<void> VideoManagerDouble::Start(const std::string& addr) {
  {
    std::lock_guard l(mu_);
    // Cleared so that a double started again after Stop can hold answers again.
    stopping_ = false;
  }
  http::ServerOptions so;
  so.addr = addr;
  so.handler = [this](http::ResponseWriter& w, http::Request& req) { Serve(w, req); };
  return server_.Start(std::move(so));
}

void VideoManagerDouble::Stop() {
  {
    std::lock_guard l(mu_);
    // Set before the server is stopped, so that handlers waiting in Serve let go first.
    stopping_ = true;
  }
  cv_.notify_all();
  server_.Stop();
}

void VideoManagerDouble::SetStatus(int status) {
  std::lock_guard l(mu_);
  restart_status_ = status;
}

void VideoManagerDouble::Hang(bool hang) {
  {
    std::lock_guard l(mu_);
    hang_ = hang;
  }
  cv_.notify_all();
}

int VideoManagerDouble::Port() const {
  const std::string a = Addr();
  return a.empty() ? 0 : std::stoi(a.substr(a.rfind(':') + 1));
}

void VideoManagerDouble::Serve(http::ResponseWriter& w, http::Request& req) {
  RecordedRequest rec = RecordOf(req);
  if (req.url.path == video_manager_paths::kHealth && req.method == "GET") {
    // Read once, so a SetHealth during a slow hold changes only later probes.
    const Health h = health_.load();
    if (h == Health::Slow) {
      // Held until the prober gives up (its request context ends), the double
      // stops, or the bound passes.
      std::unique_lock l(mu_);
      const auto until = std::chrono::steady_clock::now() + slow_bound_;
      while (!stopping_ && !req.ctx.Done() && std::chrono::steady_clock::now() < until) {
        // The end of req.ctx does not signal cv_, so the wait runs in 20 ms steps to check it
        // again.
        cv_.wait_for(l, std::chrono::milliseconds(20));
      }
    }
    rec.status = h == Health::Down ? 503 : 200;
    // A slow probe is logged, and so counted by HealthChecks, only once its hold is over.
    log_.Add(rec);
    WriteAnswer(w, Answer::Json(h == Health::Down ? R"({"status":"down"})" : R"({"status":"ok"})", rec.status));
    return;
  }
  if (req.url.path == video_manager_paths::kStreamRestart && req.method == "POST") {
    // Logged on arrival, so a caller that gives up on a held answer still
    // finds its request.
    int status = 200;
    {
      std::unique_lock l(mu_);
      rec.status = restart_status_;
      log_.Add(rec);
      cv_.wait_for(l, std::chrono::seconds(30), [this] { return !hang_ || stopping_; });
      // Read again after the hold: a SetStatus made meanwhile decides the answer, while the log
      // keeps the status set on arrival.
      status = restart_status_;
    }
    WriteAnswer(w, Answer::Json(status == 200 ? R"({"status":"restarted"})" : R"({"error":"restart failed"})", status));
    return;
  }
  rec.status = 404;
  log_.Add(rec);
  WriteAnswer(w, Answer::Json(R"({"error":"not found"})", 404));
}

}  // namespace vexo::fakes
