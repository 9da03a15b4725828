#include "lib/platform/backoff/retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/runtime/runtime.h"
#include "lib/platform/task/pool.h"
#include "tests/support/eventually.h"
#include "tests/support/gate.h"

namespace vexo::backoff {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The job's runtime and pool, and the lines it logs (through the process-wide
// logger, put back when the fixture goes).
struct Fixture {
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>();
  std::shared_ptr<task::Pool> pool = std::make_shared<task::Pool>(task::PoolOptions{.max_workers = 2});
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();

  Fixture() {
    logging::SetDefault(logging::NewLineLogger(logging::Level::Debug, [mu = mu, lines = lines](std::string_view l) {
      std::lock_guard lk(*mu);
      lines->emplace_back(l);
    }));
  }
  ~Fixture() { logging::SetDefault(nullptr); }

  std::vector<std::string> Lines() const {
    std::lock_guard lk(*mu);
    return *lines;
  }
};

errors::Error Failed(const char* what) { return errors::Error::New(what); }

// A try that succeeds ends the job; each one that fails before it logs the
// line at its level with the wait before the next, drawn from the job's own
// back-off (the first draw is the wait after the failure that started it).
TEST(RetryInBackground, RetriesUntilATrySucceeds) {
  struct Case {
    logging::Level level;
    const char* prefix;
  } cases[] = {{logging::Level::Warn, "WARN"}, {logging::Level::Error, "ERROR"}, {logging::Level::Info, "ERROR"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    Fixture f;
    std::atomic<int> tries{0};
    task::Periodic job = RetryInBackground(
        f.rt, f.pool, Context{},
        {.name = "t", .waits = {.initial = 1ms, .factor = 2, .cap = 1h}, .failedLine = "failed", .failedLevel = c.level},
        Failed("down"), [&](const Context&) -> errors::Result<void> {
          if (++tries <= 3) return errors::Fail(Failed("down"));
          return errors::Ok();
        });
    ASSERT_TRUE(support::Eventually([&] { return job.Stopped(); }));
    EXPECT_EQ(tries, 4);
    EXPECT_EQ(job.Runs(), 4u);
    const std::string p = c.prefix;
    EXPECT_THAT(f.Lines(), ElementsAre(p + "\tfailed\t{\"error\": \"down\", \"retryIn\": 0.002}\n",
                                       p + "\tfailed\t{\"error\": \"down\", \"retryIn\": 0.004}\n",
                                       p + "\tfailed\t{\"error\": \"down\", \"retryIn\": 0.008}\n"));
  }
}

// Each wait is the back-off's next, at least the least wait that the caller
// reads from the failure (the failure that started the retry included); a
// least wait counts as a draw, so the waits after it go on growing.
TEST(RetryInBackground, EachWaitIsAtLeastTheFailuresLeastWait) {
  Fixture f;
  std::mutex mu;
  std::vector<std::string> asked;  // the failures whose least wait was read
  const std::vector<const char*> answers = {"busy", "down", "busy"};
  std::atomic<size_t> tries{0};
  task::Periodic job = RetryInBackground(
      f.rt, f.pool, Context{},
      {.name = "t",
       .waits = {.initial = 1ms, .factor = 2, .cap = 1h},
       .leastWait =
           [&](const errors::Error& e) {
             std::lock_guard lk(mu);
             asked.push_back(e.What());
             return e.What() == "busy" ? std::chrono::nanoseconds(30ms) : std::chrono::nanoseconds(0);
           },
       .failedLine = "failed"},
      Failed("first"), [&](const Context&) -> errors::Result<void> {
        const size_t i = tries++;
        if (i < answers.size()) return errors::Fail(Failed(answers[i]));
        return errors::Ok();
      });
  ASSERT_TRUE(support::Eventually([&] { return job.Stopped(); }));
  EXPECT_THAT(f.Lines(), ElementsAre("ERROR\tfailed\t{\"error\": \"busy\", \"retryIn\": 0.03}\n",
                                     "ERROR\tfailed\t{\"error\": \"down\", \"retryIn\": 0.004}\n",
                                     "ERROR\tfailed\t{\"error\": \"busy\", \"retryIn\": 0.03}\n"));
  std::lock_guard lk(mu);
  EXPECT_THAT(asked, ElementsAreArray({"first", "busy", "down", "busy"}));
}

// A failure that givesUp takes for final ends the job there: no try more and
// no failure line for it (givesUp says why itself); givesUp is asked of every
// failure, the others being retried as usual.
TEST(RetryInBackground, AFinalFailureEndsIt) {
  Fixture f;
  std::atomic<int> tries{0};
  std::mutex mu;
  std::vector<std::string> judged;
  task::Periodic job = RetryInBackground(
      f.rt, f.pool, Context{},
      {.name = "t",
       .waits = {.initial = 1ms, .cap = 1ms},
       .givesUp =
           [&](const errors::Error& e) {
             std::lock_guard lk(mu);
             judged.push_back(e.What());
             return e.What() == "refused";
           },
       .failedLine = "failed",
       .failedLevel = logging::Level::Warn},
      Failed("down"), [&](const Context&) -> errors::Result<void> {
        return errors::Fail(Failed(++tries < 3 ? "down" : "refused"));
      });
  ASSERT_TRUE(support::Eventually([&] { return job.Stopped(); }));
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(job.Runs(), 3u);
  EXPECT_THAT(f.Lines(), ElementsAre("WARN\tfailed\t{\"error\": \"down\", \"retryIn\": 0.001}\n",
                                     "WARN\tfailed\t{\"error\": \"down\", \"retryIn\": 0.001}\n"));
  std::lock_guard lk(mu);
  EXPECT_THAT(judged, ElementsAre("down", "down", "refused"));
}

// The end of the caller's context, or a stop of the handle, ends the job; the
// try that it cut short fails with the cancel, which is no failure: nothing is
// logged, and no try comes after it.
TEST(RetryInBackground, TheContextsEndEndsItWithNoFailureLine) {
  for (const bool viaHandle : {false, true}) {
    SCOPED_TRACE(viaHandle ? "the handle stopped" : "the context ended");
    Fixture f;
    auto [ctx, cancel] = context::WithCancel(Context{});
    support::Gate trying;
    std::atomic<int> tries{0};
    std::atomic<int> judged{0};
    task::Periodic job = RetryInBackground(
        f.rt, f.pool, ctx,
        {.name = "t",
         .waits = {.initial = 1ms, .cap = 1ms},
         .givesUp =
             [&](const errors::Error&) {
               ++judged;
               return false;
             },
         .failedLine = "failed"},
        Failed("down"), [&](const Context& c) -> errors::Result<void> {
          ++tries;
          trying.Open();
          c.Wait();
          return errors::Fail(c.Err());
        });
    ASSERT_TRUE(trying.Wait());
    if (viaHandle) {
      job.Stop();
    } else {
      cancel();
    }
    job.Wait();
    EXPECT_TRUE(job.Stopped());
    EXPECT_EQ(tries, 1);
    EXPECT_EQ(judged, 1) << "asked, and not taken for final";
    EXPECT_THAT(f.Lines(), ElementsAre());
    cancel();
  }
}

}  // namespace
}  // namespace vexo::backoff
