/*
 * Runs the restart function against a real loopback server, against a port where nothing answers,
 * and against a socket that stays silent. Together the cases show that an answer of whatever
 * status is success, that a failed exchange is an error, and that waiting has a limit.
 */
#include "src/models/axis_capabilities/live_stream.h"

#include <future>
#include <mutex>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "lib/platform/context/context.h"
#include "tests/support/loopback.h"

namespace vexo::axis_capabilities {
namespace {

using namespace std::chrono_literals;

TEST(VideoManagerLiveStreamRestart, AnyAnswerCountsAndTheRequestIsPlain) {
  for (int status : {200, 500, 404}) {
    // The handler runs on the server's side, so what it records is written and read under this
    // lock.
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
    auto r = VideoManagerLiveStreamRestart(server->Addr())(Context::Background());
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
  EXPECT_FALSE(VideoManagerLiveStreamRestart(closed.HostPort())(Context::Background()));
}

// A silent video manager holds the restart no longer than its own bound or its
// caller's context, whichever ends first.
TEST(VideoManagerLiveStreamRestart, SilentManagerEndsAtTheBoundOrTheCallersEnd) {
  // In each row one limit is 200 ms and the other is absent or 60 s, so the short one must be what
  // ends the call.
  struct Case {
    const char* name;
    std::chrono::milliseconds bound;
    std::chrono::milliseconds callerDeadline;  // zero: none
    std::string want;                          // in the error
  };
  const Case cases[] = {
      {"its own bound", 200ms, 0ms, "context deadline exceeded"},
      {"the caller's deadline", 60s, 200ms, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    support::HeldSocket silent(true);
    ASSERT_TRUE(silent.ok());
    auto restart = VideoManagerLiveStreamRestart(silent.HostPort(), c.bound);
    Context ctx = Context::Background();
    // Without a deadline this stays an empty function, so it can be called below in either case.
    context::CancelFunc cancel = [] {};
    if (c.callerDeadline.count() > 0) std::tie(ctx, cancel) = context::WithTimeout(Context::Background(), c.callerDeadline);
    auto pending = std::async(std::launch::async, [&] { return restart(ctx); });
    // 20 s is far above 200 ms yet below 60 s: a call that ignored the caller's deadline would
    // still be running.
    const bool ended = pending.wait_for(20s) == std::future_status::ready;
    silent.Close();  // resets the waiting connection, so a call still running ends too
    // The result is collected before the first assertion, so the thread has finished with the
    // context when a failure returns early.
    auto r = pending.get();
    cancel();
    ASSERT_TRUE(ended) << c.name;
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().What().find(c.want), std::string::npos) << c.name << ": " << r.error().What();
  }
}

}  // namespace
}  // namespace vexo::axis_capabilities
