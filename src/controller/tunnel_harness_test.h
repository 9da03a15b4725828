// The tunnel routes' test harness: the agent's tunnel server running a handler
// against the cloud double's tunnel endpoint, and a client that sends one request
// frame and takes the one answer frame for its id.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "lib/platform/httpwire/httpwire.h"
#include "lib/wstunnel/server/server.h"
#include "tests/fakes/tunnel/tunnel_double.h"

namespace vexo::controller::testing {

using namespace std::chrono_literals;
inline constexpr auto kWait = 10s;

struct TunnelAnswer {
  int status = 0;
  http::Header header;
  std::string body;
};

class TunnelHarness {
 public:
  explicit TunnelHarness(http::Handler handler) {
    cloud_ = std::move(*tunnel::TunnelDouble::Start({}));
    srv_ = std::make_unique<wstunnel_server::Server>(wstunnel_server::Options{
        .RHPHost = cloud_->URL(),
        .TokenFunc = []() -> Result<std::string> { return std::string("tok"); },
        .Handler = std::move(handler),
        .MaxConcurrentRequests = 5,
        .RequestBackupTimeout = 15s,
    });
    loop_ = std::thread([this] { (void)srv_->ListenAndServe(); });
    auto p = cloud_->WaitConnection(kWait);
    EXPECT_TRUE(p) << (p ? "" : p.error().What());
    if (p) peer_ = *p;
  }
  ~TunnelHarness() {
    // Whatever was asked, each request had exactly one frame: a last request's
    // answer must be the next frame.
    if (peer_ && !::testing::Test::HasFailure()) {
      http::Request probe;
      probe.method = "GET";
      probe.request_uri = "/no/such/route/at/all";
      Send(probe);
    }
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), kWait);
    (void)srv_->Close(ctx);
    loop_.join();
  }

  // Sends the request and returns its one answer frame (the frame's id checked).
  TunnelAnswer Send(http::Request req) {
    const int64_t id = ++next_id_;
    if (req.host.empty()) req.host = "device";
    if (!peer_) return {};
    auto sent = peer_->Send(tunnel::MakeRequestFrame(id, req));
    EXPECT_TRUE(sent);
    auto m = peer_->ReadMessage(kWait);
    EXPECT_TRUE(m) << "no answer frame for request " << id;
    if (!m) return {};
    auto f = tunnel::SplitFrame(*m);
    EXPECT_TRUE(f);
    if (!f) return {};
    EXPECT_EQ(f->header, "{\"id\":" + std::to_string(id) + ",\"msg\":\"data\"}")
        << "an earlier request sent more than one frame";
    auto r = httpwire::ParseResponse(f->payload);
    EXPECT_TRUE(r);
    if (!r) return {};
    return {r->status_code, r->header, r->body};
  }

  TunnelAnswer Get(const std::string& target, http::Header h = {}) {
    http::Request req;
    req.method = "GET";
    req.request_uri = target;
    req.header = std::move(h);
    return Send(std::move(req));
  }
  TunnelAnswer Post(const std::string& target, std::string body) {
    http::Request req;
    req.method = "POST";
    req.request_uri = target;
    req.body = std::move(body);
    return Send(std::move(req));
  }

 private:
  std::unique_ptr<tunnel::TunnelDouble> cloud_;
  std::unique_ptr<wstunnel_server::Server> srv_;
  std::thread loop_;
  std::shared_ptr<tunnel::Peer> peer_;
  int64_t next_id_ = 0;
};

}  // namespace vexo::controller::testing
