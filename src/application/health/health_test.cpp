#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "src/application/health/checker.h"
#include "src/application/health/job.h"
#include "src/application/health/probes.h"
#include "src/logger/logger.h"
#include "tests/fakes/cloud_double.h"
#include "tests/fakes/cloud_health_status.h"
#include "tests/fakes/video_manager_double.h"

namespace vexo::health {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using fakes::VideoManagerDouble;

constexpr auto kWait = 10s;

// The camera requester is only handed through to the recordings reader here.
class NoCamera : public devicerequester::Requester {
 public:
  devicerequester::Reply Request(const Context&, std::string_view, std::string_view,
                                 const std::optional<devicerequester::Body>&, const devicerequester::Target&,
                                 const devicerequester::RequestOptions&) override {
    return {0, errors::Error::New("no camera")};
  }
  void SetDeviceID(std::string) override {}
  std::string URL(const std::vector<std::string>&) const override { return ""; }
};
std::shared_ptr<devicerequester::Requester> Camera() { return std::make_shared<NoCamera>(); }

int Count(const logger::Capture& cap, const std::string& msg) {
  int n = 0;
  for (const auto& l : cap.Lines()) n += l.find(msg) != std::string::npos;
  return n;
}

TEST(Status, HealthyCountsAtOnceUnhealthyOnTheThirdInARow) {
  struct Case {
    std::string name;
    std::vector<bool> raw;
    std::vector<bool> reported;
    int changes;  // "health status changed" lines
  };
  const Case cases[] = {
      {"never healthy", {false, false, false, false}, {false, false, false, false}, 0},
      {"dip of two is hidden", {true, false, false, true, false, false}, {true, true, true, true, true, true}, 1},
      {"third false reports", {true, false, false, false, true}, {true, true, true, false, true}, 3},
      {"recovery is immediate", {true, false, false, false, false, true, true}, {true, true, true, false, false, true, true},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger::Capture cap;
    Status s("ch-1");
    std::vector<bool> got;
    for (bool r : c.raw) {
      s.Set(r);
      got.push_back(s.Get());
    }
    EXPECT_EQ(got, c.reported);
    EXPECT_EQ(Count(cap, "health status changed"), c.changes);
  }
}

TEST(MultiChannelStatus, UnknownChannelChangesNothing) {
  logger::Capture cap;
  MultiChannelStatus m({"a", "b"});
  m.Set("a", true);
  m.Set("zz", true);
  EXPECT_EQ(m.GetAll(), (std::map<std::string, bool>{{"a", true}, {"b", false}}));
  EXPECT_EQ(Count(cap, "attempted to set status for unknown channel"), 1);
}

TEST(RecordingChecker, JudgesTheNewestRecordingOfTheRule) {
  constexpr int64_t kNow = 1'700'000'000'000;
  struct Case {
    std::string name;
    RecordingState rec;
    bool healthy;
  };
  const Case cases[] = {
      {"being written", {"recording", kNow - 3'600'000}, true},
      {"other case is judged by its end", {"Recording", kNow - 60'001}, false},
      {"no end time", {"stopped", 0}, true},
      {"ended exactly at the threshold", {"stopped", kNow - 60'000}, true},
      {"ended a millisecond earlier", {"stopped", kNow - 60'001}, false},
      {"end in the future", {"stopped", kNow + 5'000}, true},
      {"no recording", {"", 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string asked;
    RecordingChecker rc(
        Camera(), "ch-1", "VELMORA-RECORD-always",
        [&](const Context& ctx, devicerequester::Requester&, const std::string& rule) -> errors::Result<RecordingState> {
          asked = rule;
          EXPECT_TRUE(ctx.Deadline().has_value());  // bounded by the check's own time-out
          return c.rec;
        },
        [] { return kNow; });
    auto r = rc.IsHealthy(Context::Background());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.healthy);
    EXPECT_EQ(asked, "VELMORA-RECORD-always");
  }
}

TEST(RecordingChecker, WarnsOnceUntilARecordingIsWithinTheThreshold) {
  logger::Capture cap;
  RecordingState current{"", 0};
  RecordingChecker rc(
      Camera(), "ch-1", "rule",
      [&](const Context&, devicerequester::Requester&, const std::string&) -> errors::Result<RecordingState> {
        return current;
      },
      [] { return int64_t{100'000}; });
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(*rc.IsHealthy(Context::Background()));
  EXPECT_EQ(Count(cap, "No recording information found"), 1);
  current = {"stopped", 90'000};  // within the threshold: the warnings may come again
  ASSERT_TRUE(*rc.IsHealthy(Context::Background()));
  current = {"", 0};
  ASSERT_FALSE(*rc.IsHealthy(Context::Background()));
  EXPECT_EQ(Count(cap, "No recording information found"), 2);
}

std::shared_ptr<ACAPChecker> Probe(const VideoManagerDouble& vm, std::chrono::milliseconds tryTimeout,
                                   std::chrono::milliseconds delay, std::chrono::milliseconds total) {
  auto p = std::make_shared<ACAPChecker>();
  p->Name = "video-manager";
  p->URL = "http://127.0.0.1";
  p->Path = "/api/v1/health";
  p->Port = vm.Port();
  p->Timeout = tryTimeout;
  p->RetryDelay = delay;
  p->RetryTimeout = total;
  p->Client = std::make_shared<http::Client>();
  return p;
}

TEST(ACAPChecker, ProbesTheVideoManagerAndRetriesUntilItsBound) {
  VideoManagerDouble vm;
  ASSERT_TRUE(vm.Start());
  vm.SetSlowBound(2s);
  struct Case {
    std::string name;
    VideoManagerDouble::Health health;
    bool healthy;
    bool error;
    bool retried;
  };
  const Case cases[] = {
      {"up", VideoManagerDouble::Health::Up, true, false, false},
      {"down", VideoManagerDouble::Health::Down, false, true, true},
      {"slow", VideoManagerDouble::Health::Slow, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vm.Log().Clear();
    vm.SetHealth(c.health);
    auto probe = Probe(vm, 500ms, 30ms, 1200ms);
    auto r = probe->IsHealthy(Context::Background());
    EXPECT_EQ(r.has_value() && *r, c.healthy);
    EXPECT_EQ(!r.has_value(), c.error);
    if (!r) {
      EXPECT_TRUE(r.error().Is(context::DeadlineExceeded())) << r.error().What();
    }
    EXPECT_EQ(vm.HealthChecks() > 1, c.retried) << vm.HealthChecks();
  }
}

TEST(ACAPChecker, RecoveryDuringRetriesIsHealthyAndSaysSo) {
  logger::Capture cap;
  VideoManagerDouble vm;
  ASSERT_TRUE(vm.Start());
  vm.SetHealth(VideoManagerDouble::Health::Down);
  auto probe = Probe(vm, 200ms, 20ms, 5s);
  auto result = std::async(std::launch::async, [&] { return probe->IsHealthy(Context::Background()); });
  ASSERT_TRUE(vm.Log().WaitFor("GET", "/api/v1/health", 2, 5000ms));
  vm.SetHealth(VideoManagerDouble::Health::Up);
  auto r = result.get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(Count(cap, "[ACAPChecker] Service is healthy after retries"), 1);
}

// A probe with a fixed answer, which records whether it was cancelled.
class FixedProbe : public Checker {
 public:
  FixedProbe(bool healthy, bool waitForCancel) : healthy_(healthy), wait_(waitForCancel) {}
  errors::Result<bool> IsHealthy(const Context& ctx) override {
    if (wait_) {
      if (ctx.WaitFor(kWait)) {
        cancelled = true;
        return errors::Fail(ctx.Err());
      }
    }
    return healthy_;
  }
  std::string TypeName() const override { return "*health.FixedProbe"; }
  std::atomic<bool> cancelled{false};

 private:
  bool healthy_, wait_;
};

TEST(MultiChecker, AllMustPassAndTheFirstFailureCancelsTheRest) {
  MultiChecker none;
  EXPECT_TRUE(*none.IsHealthy(Context::Background()));

  auto failing = std::make_shared<FixedProbe>(false, false);
  auto waiting = std::make_shared<FixedProbe>(true, true);
  MultiChecker m;
  m.Checkers = {failing, waiting};
  auto r = m.IsHealthy(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(waiting->cancelled);
  EXPECT_EQ(m.MaxConcurrentChecks, 2);
}

TEST(NewLocalServiceProbe, BuildsNoneOneOrAllFromTheValidEntries) {
  logger::Capture cap;
  VideoManagerDouble vm;
  ASSERT_TRUE(vm.Start());
  health_check::ACAPHealthChecker good{"video-manager", "http://127.0.0.1", "/api/v1/health", vm.Port(), 1s, 10ms, 1s};
  health_check::ACAPHealthChecker nameless = good;
  nameless.Name = "";
  EXPECT_EQ(NewLocalServiceProbe({}), nullptr);
  EXPECT_EQ(NewLocalServiceProbe({nameless}), nullptr);
  EXPECT_THAT(cap.Text(), HasSubstr("skipping invalid health checker config"));

  auto one = NewLocalServiceProbe({good, nameless});
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->TypeName(), "*health.ACAPChecker");
  EXPECT_TRUE(*one->IsHealthy(Context::Background()));

  auto two = NewLocalServiceProbe({good, good});
  ASSERT_NE(two, nullptr);
  ASSERT_EQ(two->TypeName(), "*health.MultiChecker");
  EXPECT_EQ(static_cast<MultiChecker&>(*two).MaxConcurrentChecks, 2);
  EXPECT_TRUE(*two->IsHealthy(Context::Background()));
  EXPECT_EQ(vm.HealthChecks(), 3u);
}

class FakeTokens : public identity::JWTProvider {
 public:
  errors::Result<std::string> GenerateJWT(const Context&) override {
    if (fail) return errors::Fail(errors::Error::New("token service down"));
    return std::string("access-token-1");
  }
  std::atomic<bool> fail{false};
};

// The job against the video-manager double and the cloud double's gateway, with
// passes run by the test (the runtime's periodic helper runs them in the agent).
class HealthJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vm_.Start());
    ASSERT_TRUE(cloud_.Start());
    gateway_ = fakes::HealthStatusRoute::Install(cloud_);
    http::ClientOptions co;
    co.transport_options.tls.ca_file = cloud_.CAFile();
    sender_ = std::make_shared<BatchStatusSender>(tokens_, BatchStatusSettings{cloud_.URL()}, 1500ms,
                                                  std::make_shared<http::Client>(co));
    Job::Options o;
    o.SendPeriod = 10ms;
    o.UpdatePeriod = 10ms;
    o.NewestRecording = [this](const Context&, devicerequester::Requester&,
                               const std::string& rule) -> errors::Result<RecordingState> {
      if (rule == "rule-b" && !bRecording_) return RecordingState{"", 0};
      return RecordingState{"recording", 0};
    };
    job_ = std::make_shared<Job>(sender_, Probe(vm_, 1000ms, 20ms, 1000ms), Camera(),
                                 std::vector<ChannelConfig>{{"ch-a", "rule-a"}, {"ch-b", "rule-b"}}, o);
  }

  // The health per channel of the last report.
  std::map<std::string, std::string> LastBatch() {
    std::map<std::string, std::string> out;
    auto reports = gateway_->Reports();
    if (reports.empty()) return out;
    for (const auto& e : reports.back().batch) out[e.value("id", "")] = e.value("health_status", "");
    return out;
  }

  VideoManagerDouble vm_;
  fakes::CloudDouble cloud_;
  std::shared_ptr<fakes::HealthStatusRoute> gateway_;
  std::shared_ptr<FakeTokens> tokens_ = std::make_shared<FakeTokens>();
  std::shared_ptr<BatchStatusSender> sender_;
  std::shared_ptr<Job> job_;
  std::atomic<bool> bRecording_{false};
};

TEST_F(HealthJobTest, TheGatewayGetsTheBatchAfterTheFirstCheckAndDownCountsOnTheThird) {
  job_->SendPass(Context::Background());  // before the first check: nothing
  EXPECT_EQ(gateway_->Count(), 0u);

  job_->StatusPass(Context::Background());  // the first check sends at once
  ASSERT_EQ(gateway_->Count(), 1u);
  const auto first = gateway_->Reports().front();
  EXPECT_EQ(first.authorization, "Bearer access-token-1");
  EXPECT_EQ(first.content_type, "application/json");
  EXPECT_EQ(first.body, R"([{"type":"channel","id":"ch-a","parent_id":"ch-a","health_status":"true"},)"
                        R"({"type":"channel","id":"ch-b","parent_id":"ch-b","health_status":"false"}])");

  bRecording_ = true;
  vm_.SetHealth(VideoManagerDouble::Health::Down);
  const std::vector<std::map<std::string, std::string>> expected = {
      {{"ch-a", "true"}, {"ch-b", "false"}},
      {{"ch-a", "true"}, {"ch-b", "false"}},
      {{"ch-a", "false"}, {"ch-b", "false"}},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("down check " + std::to_string(i + 1));
    job_->StatusPass(Context::Background());
    job_->SendPass(Context::Background());
    EXPECT_EQ(LastBatch(), expected[i]);
  }
  vm_.SetHealth(VideoManagerDouble::Health::Up);
  job_->StatusPass(Context::Background());
  job_->SendPass(Context::Background());
  EXPECT_EQ(LastBatch(), (std::map<std::string, std::string>{{"ch-a", "true"}, {"ch-b", "true"}}));
}

TEST_F(HealthJobTest, AFailingOrSilentGatewayCostsOneRequestPerPeriod) {
  logger::Capture cap;
  job_->StatusPass(Context::Background());
  ASSERT_EQ(gateway_->Count(), 1u);

  struct Case {
    std::string name;
    int status;
    bool hold;
    std::string error;
  };
  const Case cases[] = {
      {"500", 500, false, "health status request failed with status code: 500"},
      {"never answers", 204, true, "failed to send health status request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->AnswerWith(c.status);
    gateway_->Hold(c.hold);
    const size_t before = gateway_->Count();
    const int errorsBefore = Count(cap, "failed to send health status");
    // Three periods' sends run as the periodic helper runs them: one after the other.
    auto periods = std::async(std::launch::async, [&] {
      for (int i = 0; i < 3; ++i) job_->SendPass(Context::Background());
    });
    const bool ended = periods.wait_for(15s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "a send outlived its deadline";
    gateway_->Hold(false);  // lets a send without a deadline of its own finish
    periods.get();
    EXPECT_EQ(gateway_->Count(), before + 3);  // no retries in between
    EXPECT_EQ(Count(cap, "failed to send health status"), errorsBefore + 3);
    EXPECT_THAT(cap.Text(), HasSubstr(c.error));
  }
  gateway_->Hold(false);
  gateway_->AnswerWith(201);
  job_->SendPass(Context::Background());
  EXPECT_THAT(cap.Lines().back(), HasSubstr("Batch Health Status sent"));
}

TEST_F(HealthJobTest, NoTokenOrNoChannelsSendsNothing) {
  logger::Capture cap;
  tokens_->fail = true;
  job_->StatusPass(Context::Background());
  EXPECT_EQ(gateway_->Count(), 0u);
  EXPECT_THAT(cap.Text(), HasSubstr("failed to generate jwt token: token service down"));

  auto r = sender_->Send(Context::Background(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "cannot send health status: no channels provided");
}

}  // namespace
}  // namespace vexo::health
