#include "src/models/axis_capabilities/live_stream.h"

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "tests/support/loopback.h"

namespace vexo::axis_capabilities {
namespace {

using namespace std::chrono_literals;

TEST(VideoManagerLiveStreamRestart, AnyAnswerCountsAndTheRequestIsPlain) {
  for (int status : {200, 500, 404}) {
    std::mutex mu;
    std::string method, path, type, body, auth;
    auto server = support::StartHttpServer([&](http::ResponseWriter& w, http::Request& r) {
      std::lock_guard lk(mu);
      method = r.method;
      path = r.url.path;
      type = r.header.Get("Content-Type");
      auth = r.header.Get("Authorization");
      body = r.body;
      w.WriteHeader(status);
    });
    auto r = VideoManagerLiveStreamRestart(server->Addr())();
    ASSERT_TRUE(r) << status << ": " << r.error().What();
    std::lock_guard lk(mu);
    EXPECT_EQ(method, "POST");
    EXPECT_EQ(path, "/v1/live/stream/restart");
    EXPECT_EQ(type, "application/json");
    EXPECT_EQ(body, "{}");
    EXPECT_EQ(auth, "");
  }
}

TEST(VideoManagerLiveStreamRestart, NoListenerIsTheError) {
  support::HeldSocket closed(false);
  ASSERT_TRUE(closed.ok());
  EXPECT_FALSE(VideoManagerLiveStreamRestart(closed.HostPort())());
}

TEST(VideoManagerLiveStreamRestart, SilentManagerEndsAtTheBound) {
  support::HeldSocket silent(true);
  ASSERT_TRUE(silent.ok());
  auto restart = VideoManagerLiveStreamRestart(silent.HostPort(), 200ms);
  auto pending = std::async(std::launch::async, [&] { return restart(); });
  const bool ended = pending.wait_for(20s) == std::future_status::ready;
  silent.Close();  // resets the waiting connection, so a call still running ends too
  auto r = pending.get();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace vexo::axis_capabilities
