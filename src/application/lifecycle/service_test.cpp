// The service list on its own: stages, start failures, and the stop order.
#include "src/application/lifecycle/service.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/platform/task/pool.h"
#include "lib/platform/taskgroup/taskgroup.h"
#include "tests/support/busy_pool.h"

namespace vexo::lifecycle {
namespace {

using ::testing::ElementsAre;

struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(const std::string& s) {
    std::lock_guard l(mu);
    lines.push_back(s);
  }
};

// Records its start and stop; Base is LocalService (started with Input = Local)
// or OnlineService (Input = Online).
template <class Base, class Input>
class RecorderOf : public Base {
 public:
  RecorderOf(std::string name, Log& log, bool failStart = false, bool failStop = false)
      : name_(std::move(name)), log_(log), failStart_(failStart), failStop_(failStop) {}
  std::string Name() const override { return name_; }
  Result<void> Start(const Input&) override {
    log_.Add("start " + name_);
    if (failStart_) return errors::Fail(errors::Error::New(name_ + " failed"));
    return errors::Ok();
  }
  Result<void> Stop(const Context&) override {
    log_.Add("stop " + name_);
    if (failStop_) return errors::Fail(errors::Error::New(name_ + " stuck"));
    return errors::Ok();
  }

 private:
  std::string name_;
  Log& log_;
  bool failStart_, failStop_;
};
using Recorder = RecorderOf<OnlineService, Online>;
using LocalRecorder = RecorderOf<LocalService, Local>;

TEST(ServiceList, StartsByStageAndStopsTheStartedOnesInTheShutdownOrder) {
  Log log;
  ServiceList list;
  list.Add(Stage::Listening, std::make_shared<LocalRecorder>("server", log), Closing::First);
  list.Add(Stage::Local, std::make_shared<LocalRecorder>("a", log));
  list.Add(Stage::Onboarding, std::make_shared<LocalRecorder>("diag", log), Closing::Together);
  list.Add(Stage::Cloud, std::make_shared<Recorder>("tunnel", log), Closing::Together);
  list.Add(Stage::Online, std::make_shared<Recorder>("b", log));
  list.Add(Stage::Online, std::make_shared<Recorder>("c", log, /*failStart=*/true));
  list.Add(Stage::Online, std::make_shared<Recorder>("d", log));

  Online o;
  for (Stage s : {Stage::Listening, Stage::Local, Stage::Onboarding, Stage::Cloud}) ASSERT_TRUE(list.Start(s, o));
  auto r = list.Start(Stage::Online, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "c failed");

  log.lines.clear();
  std::vector<std::string> firstFailures;
  Error together = list.Stop(Context::Background(), [&](const Error& e) { firstFailures.push_back(e.What()); });
  EXPECT_FALSE(together);
  EXPECT_TRUE(firstFailures.empty());
  // c failed and d never started: neither is stopped.
  ASSERT_EQ(log.lines.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(log.lines.begin(), log.lines.begin() + 3),
              ElementsAre("stop b", "stop a", "stop server"));
  EXPECT_THAT(std::vector<std::string>(log.lines.begin() + 3, log.lines.end()),
              ::testing::UnorderedElementsAre("stop diag", "stop tunnel"));

  // A second stop has nothing left to stop.
  log.lines.clear();
  (void)list.Stop(Context::Background());
  EXPECT_TRUE(log.lines.empty());
}

// The stages before onboarding hold local services, started with Local alone;
// a service of the other kind at a stage is refused, and a later stage never
// starts without the online values.
TEST(ServiceList, ServicesBeforeOnboardingSeeOnlyLocal) {
  Log log;
  ServiceList list;
  EXPECT_THROW(list.Add(Stage::Online, std::make_shared<LocalRecorder>("early", log)), std::invalid_argument);
  EXPECT_THROW(list.Add(Stage::Onboarding, std::make_shared<Recorder>("late", log)), std::invalid_argument);
  EXPECT_TRUE(list.Entries().empty());
  list.Add(Stage::Local, std::make_shared<LocalRecorder>("a", log));
  list.Add(Stage::Channels, std::make_shared<Recorder>("b", log));
  EXPECT_TRUE(list.Start(Stage::Local, Local{}));
  EXPECT_FALSE(list.Start(Stage::Channels, Local{}));
  EXPECT_THAT(log.lines, ElementsAre("start a"));
  EXPECT_TRUE(list.Start(Stage::Channels, Online{}));
  EXPECT_THAT(log.lines, ElementsAre("start a", "start b"));
}

TEST(ServiceList, AFailedFirstStopIsReportedBeforeTheTunnelsClose) {
  Log log;
  ServiceList list;
  list.Add(Stage::Listening, std::make_shared<LocalRecorder>("server", log, false, /*failStop=*/true), Closing::First);
  list.Add(Stage::Cloud, std::make_shared<Recorder>("tunnel", log, false, /*failStop=*/true), Closing::Together);
  Online o;
  ASSERT_TRUE(list.Start(Stage::Listening, o));
  ASSERT_TRUE(list.Start(Stage::Cloud, o));
  log.lines.clear();
  Error together = list.Stop(Context::Background(), [&](const Error& e) { log.Add("fatal " + e.What()); });
  EXPECT_THAT(log.lines, ElementsAre("stop server", "fatal server stuck", "stop tunnel"));
  ASSERT_TRUE(together);
  EXPECT_EQ(together.What(), "tunnel stuck");
}

// The tunnels close together: each waits (bounded) for the other to have begun,
// and each has the stop's whole deadline, however busy the pools of the process
// are (a stop that queued behind them, or ran the closes one after the other on
// the stopping thread, would leave each close alone).
TEST(ServiceList, TheTogetherGroupStopsInParallel) {
  struct Meeting : OnlineService {
    std::atomic<int>* arrived;
    std::optional<context::Clock::time_point>* deadline;
    std::string Name() const override { return "m"; }
    Result<void> Start(const Online&) override { return errors::Ok(); }
    Result<void> Stop(const Context& ctx) override {
      *deadline = ctx.Deadline();
      ++*arrived;
      for (int i = 0; i < 2000 && arrived->load() < 2 && !ctx.Done(); ++i) (void)ctx.WaitFor(std::chrono::milliseconds(1));
      if (arrived->load() < 2) return errors::Fail(errors::Error::New("alone"));
      return errors::Ok();
    }
  };
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "the process's pools busy" : "the process's pools idle");
    std::optional<support::BusyPool> work, groups;
    if (busy) {
      work.emplace(task::Pool::Default());
      groups.emplace(taskgroup::TaskGroup::Pool());
      ASSERT_TRUE(work->Held() && groups->Held());
    }
    std::atomic<int> arrived{0};
    std::optional<context::Clock::time_point> deadlines[2];
    ServiceList list;
    for (auto& d : deadlines) {
      auto m = std::make_shared<Meeting>();
      m->arrived = &arrived;
      m->deadline = &d;
      list.Add(Stage::Cloud, m, Closing::Together);
    }
    Online o;
    ASSERT_TRUE(list.Start(Stage::Cloud, o));
    const auto at = context::Clock::now() + std::chrono::minutes(1);
    auto [deadline, release] = context::WithDeadline(Context::Background(), at);
    EXPECT_FALSE(list.Stop(deadline));
    release();
    for (const auto& d : deadlines) EXPECT_EQ(d, at);
  }
}

}  // namespace
}  // namespace vexo::lifecycle
