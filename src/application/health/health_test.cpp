/*
 * Tests the health code from the smallest part outwards: Status and the checkers on fixed answers,
 * the HTTP probe against a video manager double, then a whole Job sending to a cloud double's
 * gateway. Recording answers come from lambdas behind a FakeSource, so a test decides what the
 * newest recording of a rule is. Most job tests call StatusPass and SendPass by hand to fix the
 * order, while the later ones use Start and wait for reports. Many checks count captured log
 * lines, so changing a message text breaks them. The last tests cover the configured periods and
 * what JobService does at start-up.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "src/application/health/adapter.h"
#include "src/application/health/checker.h"
#include "src/application/health/job.h"
#include "src/application/health/probes.h"
#include "src/infrastructure/config/config.h"
#include "tests/support/rigs/recordings_source.h"
#include "tests/support/rigs/token_source.h"
#include "src/logger/logger.h"
#include "tests/fakes/cloud_double.h"
#include "tests/fakes/cloud_health_status.h"
#include "tests/fakes/video_manager_double.h"
#include "tests/support/eventually.h"
#include "tests/support/rigs/null_requester.h"

namespace vexo::health {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using fakes::VideoManagerDouble;

// Upper bound for fakes that block until they are cancelled; when cancellation works it is not
// waited out.
constexpr auto kWait = 10s;

// RecordingChecker dereferences its requester, so it needs a real object, though the lambdas
// behind the fake sources are not handed it.
std::shared_ptr<devicerequester::Requester> Camera() { return std::make_shared<rigs::NullRequester>(); }

// Counts lines that contain the text, not occurrences: each line adds 0 or 1.
int Count(const logger::Capture& cap, const std::string& msg) {
  int n = 0;
  for (const auto& l : cap.Lines()) n += l.find(msg) != std::string::npos;
  return n;
}

using support::Eventually;

TEST(Status, HealthyCountsAtOnceUnhealthyOnTheThirdInARow) {
  struct Case {
    std::string name;
    std::vector<bool> raw;
    std::vector<bool> reported;
    int changes;  // "health status changed" lines
  };
  // changes counts the lines written by Status::update. In "third false reports" there are three:
  // to true on the first result, to false on the fourth and back to true on the fifth. In "dip of
  // two is hidden" the true in the middle restarts the streak, so neither pair of false results
  // reaches three.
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
      // Read after each Set, so the step at which the reported value flips is compared, not just
      // the final one.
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
  // Comparing the whole map also shows that "zz" was not added; "b" was never set and reads as the
  // initial false.
  EXPECT_EQ(m.GetAll(), (std::map<std::string, bool>{{"a", true}, {"b", false}}));
  EXPECT_EQ(Count(cap, "attempted to set status for unknown channel"), 1);
}

TEST(RecordingChecker, JudgesTheNewestRecordingOfTheRule) {
  // A fixed clock, so that ages can be exact to the millisecond.
  constexpr int64_t kNow = 1'700'000'000'000;
  struct Case {
    std::string name;
    std::vector<recordings::Recording> rec;
    bool healthy;
  };
  // "being written" ended an hour ago by its time stamp and still passes, because the status is
  // looked at first. The two "stopped" cases at 60'000 and 60'001 ms sit on either side of the
  // threshold, which itself still counts as healthy.
  const Case cases[] = {
      {"being written", recordings::OneRecording("recording", kNow - 3'600'000), true},
      {"other case is judged by its end", recordings::OneRecording("Recording", kNow - 60'001), false},
      {"no end time", recordings::OneRecording("stopped", 0), true},
      {"ended exactly at the threshold", recordings::OneRecording("stopped", kNow - 60'000), true},
      {"ended a millisecond earlier", recordings::OneRecording("stopped", kNow - 60'001), false},
      {"end in the future", recordings::OneRecording("stopped", kNow + 5'000), true},
      {"no recording", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled in by the lambda below, to check afterwards which rule was queried.
    std::string asked;
    RecordingChecker rc(
        Camera(), "ch-1", "VELMORA-RECORD-always",
        std::make_shared<recordings::FakeSource>(
            [&](const Context& ctx, const recordings::Options& q) -> errors::Result<std::vector<recordings::Recording>> {
              asked = q.EventId;
              // Newest first with a limit of one: together these make the single result the newest
              // recording.
              EXPECT_EQ(q.SortOrder, "descending");
              EXPECT_EQ(q.MaxResults, 1);
              EXPECT_TRUE(ctx.Deadline().has_value());  // bounded by the check's own time-out
              return c.rec;
            }),
        [] { return kNow; });
    // The background context has no deadline, so the one the lambda sees must have been added by
    // the checker.
    auto r = rc.IsHealthy(Context::Background());
    // Unhealthy is an ordinary false; even the case without a recording must not come back as an
    // error.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.healthy);
    EXPECT_EQ(asked, "VELMORA-RECORD-always");
  }
}

TEST(RecordingChecker, WarnsOnceUntilARecordingIsWithinTheThreshold) {
  logger::Capture cap;
  // Captured by reference in the source, so assigning to it changes the answer of the next check.
  std::vector<recordings::Recording> current;
  RecordingChecker rc(
      Camera(), "ch-1", "rule",
      std::make_shared<recordings::FakeSource>(
          [&](const Context&, const recordings::Options&) -> errors::Result<std::vector<recordings::Recording>> {
            return current;
          }),
      [] { return int64_t{100'000}; });
  // Three unhealthy checks in a row, of which only the first may warn.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(*rc.IsHealthy(Context::Background()));
  EXPECT_EQ(Count(cap, "No recording information found"), 1);
  // The clock stands at 100'000, so this recording ended 10 s ago.
  current = recordings::OneRecording("stopped", 90'000);  // within the threshold: the warnings may come again
  ASSERT_TRUE(*rc.IsHealthy(Context::Background()));
  // Back to no recording: the healthy check in between has cleared the memory of warnings, which
  // makes this a second warning.
  current = {};
  ASSERT_FALSE(*rc.IsHealthy(Context::Background()));
  EXPECT_EQ(Count(cap, "No recording information found"), 2);
}

// Arguments are the limit of one try, the pause between tries and the limit of the whole call, in
// that order; swapping them compiles without complaint.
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
  // Each probe gets a client of its own, so tests share no connection state through it.
  p->Client = std::make_shared<localpeers::Client>();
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
  // Down and slow both end as errors and not as false, since IsHealthy keeps trying until 1200 ms
  // are used up and then returns the context's error.
  const Case cases[] = {
      {"up", VideoManagerDouble::Health::Up, true, false, false},
      {"down", VideoManagerDouble::Health::Down, false, true, true},
      {"slow", VideoManagerDouble::Health::Slow, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The double serves all three cases, so the requests of the case before are dropped first.
    vm.Log().Clear();
    vm.SetHealth(c.health);
    auto probe = Probe(vm, 500ms, 30ms, 1200ms);
    auto r = probe->IsHealthy(Context::Background());
    // has_value comes first because an error result has no value to dereference.
    EXPECT_EQ(r.has_value() && *r, c.healthy);
    EXPECT_EQ(!r.has_value(), c.error);
    if (!r) {
      // Shows that the probe's own budget ended the call.
      EXPECT_TRUE(r.error().Is(context::DeadlineExceeded())) << r.error().What();
    }
    // A healthy first answer must cost exactly one request, while the other cases must show at
    // least a second.
    EXPECT_EQ(vm.HealthChecks() > 1, c.retried) << vm.HealthChecks();
  }
}

TEST(ACAPChecker, RecoveryDuringRetriesIsHealthyAndSaysSo) {
  logger::Capture cap;
  VideoManagerDouble vm;
  ASSERT_TRUE(vm.Start());
  vm.SetHealth(VideoManagerDouble::Health::Down);
  // Five seconds leave ample time for the recovery to arrive while the probe is still retrying.
  auto probe = Probe(vm, 200ms, 20ms, 5s);
  // IsHealthy blocks while it retries, so it runs on another thread and leaves this one to bring
  // the service back.
  auto result = std::async(std::launch::async, [&] { return probe->IsHealthy(Context::Background()); });
  // Two requests prove that a retry has begun. Switching to Up earlier could let the first try
  // succeed, and then the line about retries would not be written.
  ASSERT_TRUE(vm.Log().WaitFor("GET", "/api/v1/health", 2, 5000ms));
  vm.SetHealth(VideoManagerDouble::Health::Up);
  auto r = result.get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(Count(cap, "[ACAPChecker] Service is healthy after retries"), 1);
}

// Only a probe's own time-out is an error: one that the stop cancelled says so
// at debug level.
TEST(ACAPChecker, OnlyItsOwnTimeOutIsLoggedAsAnError) {
  VideoManagerDouble vm;
  ASSERT_TRUE(vm.Start());
  vm.SetHealth(VideoManagerDouble::Health::Down);
  const std::string line = "Health check retry timeout exceeded or parent context cancelled";
  // The same text is logged at two levels, so a line counts only if it also contains ERROR.
  auto errors = [&](const logger::Capture& cap) {
    int n = 0;
    for (const auto& l : cap.Lines()) n += l.find(line) != std::string::npos && l.find("ERROR") != std::string::npos;
    return n;
  };
  {
    logger::Capture cap;
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    // The 30 s budget is far longer than the test needs, which leaves the cancel below as what
    // ends the probe.
    auto probe = Probe(vm, 200ms, 20ms, 30s);
    // The copy ctx = ctx is needed because C++17 lambdas cannot capture a structured binding
    // directly.
    auto result = std::async(std::launch::async, [&, ctx = ctx] { return probe->IsHealthy(ctx); });
    // The probe must be in its retries before the cancel, or the test would not cover a stop in
    // the middle of them.
    ASSERT_TRUE(vm.Log().WaitFor("GET", "/api/v1/health", 2, 5000ms));
    cancel();
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(context::Canceled())) << r.error().What();
    EXPECT_EQ(errors(cap), 0);
    // The line still has to be there once, at a level other than error.
    EXPECT_EQ(Count(cap, line), 1);
  }
  {
    logger::Capture cap;
    // Here the parent context stays alive and the 300 ms budget runs out, which is the case that
    // counts as an error.
    auto r = Probe(vm, 200ms, 20ms, 300ms)->IsHealthy(Context::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(errors(cap), 1);
  }
}

// A probe with a fixed answer, which records whether it was cancelled.
class FixedProbe : public Checker {
 public:
  FixedProbe(bool healthy, bool waitForCancel) : healthy_(healthy), wait_(waitForCancel) {}
  errors::Result<bool> IsHealthy(const Context& ctx) override {
    if (wait_) {
      // True once the context has ended. If no cancel came, the probe would answer healthy_ after
      // kWait and leave cancelled unset.
      if (ctx.WaitFor(kWait)) {
        cancelled = true;
        return errors::Fail(ctx.Err());
      }
    }
    return healthy_;
  }
  std::string TypeName() const override { return "*health.FixedProbe"; }
  // Set on a task of the group and read by the test's thread.
  std::atomic<bool> cancelled{false};

 private:
  bool healthy_, wait_;
};

TEST(MultiChecker, AllMustPassAndTheFirstFailureCancelsTheRest) {
  MultiChecker none;
  // No checkers means healthy, so a device without configured services is not held back.
  EXPECT_TRUE(*none.IsHealthy(Context::Background()));

  auto failing = std::make_shared<FixedProbe>(false, false);
  // Would answer true if left alone, so the false result can come only from the failing probe, and
  // the flag only from a cancellation.
  auto waiting = std::make_shared<FixedProbe>(true, true);
  MultiChecker m;
  m.Checkers = {failing, waiting};
  auto r = m.IsHealthy(Context::Background());
  // The failure arrives as the value false, not as an error.
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(waiting->cancelled);
  // The limit started as 0 and was replaced by the number of checkers.
  EXPECT_EQ(m.MaxConcurrentChecks, 2);
}

TEST(NewLocalServiceProbe, BuildsNoneOneOrAllFromTheValidEntries) {
  logger::Capture cap;
  VideoManagerDouble vm;
  ASSERT_TRUE(vm.Start());
  health_check::ACAPHealthChecker good{"video-manager", "http://127.0.0.1", "/api/v1/health", vm.Port(), 1s, 10ms, 1s};
  health_check::ACAPHealthChecker nameless = good;
  // An empty name is enough to make an otherwise good entry invalid.
  nameless.Name = "";
  EXPECT_EQ(NewLocalServiceProbe({}), nullptr);
  // Entries that are all invalid give the same null as an empty list, which ChannelsHealthChecker
  // takes to mean that there is no probe stage.
  EXPECT_EQ(NewLocalServiceProbe({nameless}), nullptr);
  EXPECT_THAT(cap.Text(), HasSubstr("skipping invalid health checker config"));

  // The invalid entry is dropped without taking the good one with it, and a single survivor is
  // returned as a plain ACAPChecker without a MultiChecker around it.
  auto one = NewLocalServiceProbe({good, nameless});
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->TypeName(), "*health.ACAPChecker");
  EXPECT_TRUE(*one->IsHealthy(Context::Background()));

  auto two = NewLocalServiceProbe({good, good});
  ASSERT_NE(two, nullptr);
  ASSERT_EQ(two->TypeName(), "*health.MultiChecker");
  // Already 2 before the first IsHealthy, so the builder sets it and the fallback in MultiChecker
  // is not what is seen here.
  EXPECT_EQ(static_cast<MultiChecker&>(*two).MaxConcurrentChecks, 2);
  EXPECT_TRUE(*two->IsHealthy(Context::Background()));
  // One request from the single probe and two from the pair, with no retries: 1 + 2 = 3.
  EXPECT_EQ(vm.HealthChecks(), 3u);
}

// The job against the video-manager double and the cloud double's gateway, with
// passes run by the test (the runtime's periodic helper runs them in the agent).
class HealthJobTest : public ::testing::Test {
 protected:
  // Both doubles are started first, because the probe needs the port of one and the sender the URL
  // and CA file of the other.
  void SetUp() override {
    ASSERT_TRUE(vm_.Start());
    ASSERT_TRUE(cloud_.Start());
    gateway_ = fakes::HealthStatusRoute::Install(cloud_);
    http::ClientOptions co;
    // The double's certificate comes from its own authority, so the client has to be told to trust
    // it for TLS to succeed.
    co.transport_options.tls.ca_file = cloud_.CAFile();
    // The sends' deadline: long enough for a TLS exchange with the double on
    // a busy machine, short enough that a gateway that never answers costs
    // the tests seconds.
    sender_ = std::make_shared<BatchStatusSender>(tokens_, BatchStatusSettings{cloud_.URL()}, 4s,
                                                  std::make_shared<http::Client>(co));
    Job::Options o;
    // Tests that run the passes by hand do not depend on these periods; those that call Start
    // build their own Job with periods that suit them.
    o.SendPeriod = 10ms;
    o.UpdatePeriod = 10ms;
    o.Recordings = std::make_shared<recordings::FakeSource>(
        [this](const Context&, const recordings::Options& q) -> errors::Result<std::vector<recordings::Recording>> {
          // Only rule-b depends on the switch. It begins without a recording, so ch-b is unhealthy
          // while ch-a is healthy and the two can be told apart in a report.
          if (q.EventId == "rule-b" && !bRecording_) return std::vector<recordings::Recording>{};
          return recordings::OneRecording("recording", 0);
        });
    // One try may take the whole budget of a second, and a service that is down is asked again
    // every 20 ms until that second is over.
    job_ = std::make_shared<Job>(sender_, Probe(vm_, 1000ms, 20ms, 1000ms), Camera(),
                                 std::vector<ChannelConfig>{{"ch-a", "rule-a"}, {"ch-b", "rule-b"}}, o);
  }

  // The health per channel of the last report.
  std::map<std::string, std::string> LastBatch() {
    std::map<std::string, std::string> out;
    auto reports = gateway_->Reports();
    // No report yet gives an empty map, which differs from every expected batch.
    if (reports.empty()) return out;
    // A missing field becomes an empty string and so shows up as a mismatch. The health is
    // compared as text, since the report carries "true" and "false" as strings.
    for (const auto& e : reports.back().batch) out[e.value("id", "")] = e.value("health_status", "");
    return out;
  }

  VideoManagerDouble vm_;
  fakes::CloudDouble cloud_;
  std::shared_ptr<fakes::HealthStatusRoute> gateway_;
  std::shared_ptr<rigs::TokenSource> tokens_ = std::make_shared<rigs::TokenSource>("access-token-1", "token service down");
  std::shared_ptr<BatchStatusSender> sender_;
  std::shared_ptr<Job> job_;
  // Written by the test and read inside the recording checks, which run on other tasks.
  std::atomic<bool> bRecording_{false};
};

TEST_F(HealthJobTest, TheGatewayGetsTheBatchAfterTheFirstCheckAndDownCountsOnTheThird) {
  job_->SendPass(Context::Background());  // before the first check: nothing
  EXPECT_EQ(gateway_->Count(), 0u);

  job_->StatusPass(Context::Background());
  job_->SendPass(Context::Background());
  ASSERT_EQ(gateway_->Count(), 1u);
  const auto first = gateway_->Reports().front();
  EXPECT_EQ(first.authorization, "Bearer access-token-1");
  EXPECT_EQ(first.content_type, "application/json");
  // The body is compared as one string, so the order of channels and fields and the quoted health
  // values are all fixed by it.
  EXPECT_EQ(first.body, R"([{"type":"channel","id":"ch-a","parent_id":"ch-a","health_status":"true"},)"
                        R"({"type":"channel","id":"ch-b","parent_id":"ch-b","health_status":"false"}])");

  // ch-b starts recording just as the video manager goes down, so its recovery stays hidden until
  // the service is back.
  bRecording_ = true;
  vm_.SetHealth(VideoManagerDouble::Health::Down);
  // ch-a was healthy, so its false streak runs 1, 2, 3 over these checks and shows only in the
  // third report. ch-b was false all along and has nothing to change.
  const std::vector<std::map<std::string, std::string>> expected = {
      {{"ch-a", "true"}, {"ch-b", "false"}},
      {{"ch-a", "true"}, {"ch-b", "false"}},
      {{"ch-a", "false"}, {"ch-b", "false"}},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("down check " + std::to_string(i + 1));
    // Each of these checks takes about a second, as the probe uses up its retry budget before
    // giving in.
    job_->StatusPass(Context::Background());
    job_->SendPass(Context::Background());
    EXPECT_EQ(LastBatch(), expected[i]);
  }
  vm_.SetHealth(VideoManagerDouble::Health::Up);
  // A single good check is enough to bring both channels back, including ch-b, whose recording is
  // now seen for the first time.
  job_->StatusPass(Context::Background());
  job_->SendPass(Context::Background());
  EXPECT_EQ(LastBatch(), (std::map<std::string, std::string>{{"ch-a", "true"}, {"ch-b", "true"}}));
}

TEST_F(HealthJobTest, AFailingOrSilentGatewayCostsOneRequestPerPeriod) {
  logger::Capture cap;
  // The first check has to come before any send, as a job without a check result sends nothing.
  job_->StatusPass(Context::Background());
  job_->SendPass(Context::Background());
  ASSERT_EQ(gateway_->Count(), 1u) << cap.Text();

  struct Case {
    std::string name;
    int status;
    bool hold;
    std::string error;
  };
  // With hold set the gateway takes the request and does not answer, so the status 204 is
  // irrelevant and the sender's own 4 s deadline has to end the send.
  const Case cases[] = {
      {"500", 500, false, "health status request failed with status code: 500"},
      {"never answers", 204, true, "failed to send health status request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->AnswerWith(c.status);
    gateway_->Hold(c.hold);
    // Requests and log lines add up over the cases, so both are compared with their values at the
    // start of the case.
    const size_t before = gateway_->Count();
    const int errorsBefore = Count(cap, "failed to send health status");
    // Three periods' sends run as the periodic helper runs them: one after the other.
    auto periods = std::async(std::launch::async, [&] {
      for (int i = 0; i < 3; ++i) job_->SendPass(Context::Background());
    });
    // Three sends of at most 4 s need about 12 s; the 60 s limit turns a send that hangs into a
    // failed check.
    const bool ended = periods.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "a send outlived its deadline";
    gateway_->Hold(false);  // lets a send without a deadline of its own finish
    // Joins the thread before the counts are read, and passes on anything it threw.
    periods.get();
    EXPECT_EQ(gateway_->Count(), before + 3);  // no retries in between
    EXPECT_EQ(Count(cap, "failed to send health status"), errorsBefore + 3);
    EXPECT_THAT(cap.Text(), HasSubstr(c.error));
  }
  // The gateway recovers, and the next send has to work without a new check or a restart.
  gateway_->Hold(false);
  gateway_->AnswerWith(201);
  job_->SendPass(Context::Background());
  // 201 counts as success as well, and the success line is the last thing logged.
  EXPECT_THAT(cap.Lines().back(), HasSubstr("Batch Health Status sent"));
}

TEST_F(HealthJobTest, NoTokenOrNoChannelsSendsNothing) {
  logger::Capture cap;
  // The check still runs and yields results, so the lack of a token is the one thing that can stop
  // the report.
  tokens_->fail = true;
  job_->StatusPass(Context::Background());
  job_->SendPass(Context::Background());
  EXPECT_EQ(gateway_->Count(), 0u);
  EXPECT_THAT(cap.Text(), HasSubstr("failed to generate jwt token: token service down"));

  // Goes past the job straight to the sender, to show that an empty batch is refused with an error
  // and not posted as an empty list.
  auto r = sender_->Send(Context::Background(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "cannot send health status: no channels provided");
}

// The gateway's 401 hands the token the send carried back, once; any other
// answer hands back nothing.
TEST_F(HealthJobTest, ARefusedTokenIsHandedBack) {
  // 403 is the close neighbour: it refuses the request too, yet must leave the token alone.
  for (int status : {401, 200, 403}) {
    SCOPED_TRACE(status);
    // Refusals accumulate in the shared token source, so each status starts from an empty list.
    tokens_->ClearRefusals();
    gateway_->AnswerWith(status);
    (void)sender_->Send(Context::Background(), {{"ch-a", true}});
    EXPECT_EQ(tokens_->Refusals(), status == 401 ? std::vector<std::string>{"access-token-1"} : std::vector<std::string>{});
  }
}

// A local-service probe with a fixed answer that counts its calls.
class CountingProbe : public Checker {
 public:
  // The answer may be an error as well as true or false, which covers both ways a probe can fail.
  explicit CountingProbe(errors::Result<bool> answer) : answer_(std::move(answer)) {}
  errors::Result<bool> IsHealthy(const Context&) override {
    ++calls;
    return answer_;
  }
  std::string TypeName() const override { return "*health.CountingProbe"; }
  std::atomic<int> calls{0};

 private:
  errors::Result<bool> answer_;
};

// The newest recording of a rule as these tests give it: its status and end time.
struct RecordingState {
  std::string Status;
  int64_t EndTime = 0;
};
using NewestRecordingFunc = std::function<errors::Result<RecordingState>(const Context&, const std::string& rule)>;

// A recordings source whose newest recording of each rule comes from fn.
std::shared_ptr<recordings::Source> SourceOf(NewestRecordingFunc fn) {
  // fn is copied into the lambda, so the source can outlive this call; whatever fn itself captured
  // by reference must still outlive the source.
  return std::make_shared<recordings::FakeSource>(
      [fn](const Context& ctx, const recordings::Options& q) -> errors::Result<std::vector<recordings::Recording>> {
        auto r = fn(ctx, q.EventId);
        if (!r) return errors::Fail(r.error());
        // An empty Status is passed on as a recording without status, which the checker treats as
        // no recording at all.
        return recordings::OneRecording(r->Status, r->EndTime);
      });
}

// Recording answers per rule, switchable between cycles; counts the reads.
struct Recordings {
  // Guards answers, which the test changes through Set and the checks read from several tasks.
  std::mutex mu;
  std::map<std::string, errors::Result<RecordingState>> answers;
  std::atomic<int> reads{0};
  NewestRecordingFunc Func() {
    // Captures this, so a Recordings object must outlive the checkers built on it.
    return [this](const Context& ctx, const std::string& rule) -> errors::Result<RecordingState> {
      ++reads;
      // A rule without an entry counts as recording, so tests need to set only the rules that
      // deviate.
      errors::Result<RecordingState> a = RecordingState{"recording", 0};
      {
        std::lock_guard l(mu);
        // The answer is copied while the lock is held and used after its release; otherwise one
        // hanging rule would block the reads of the others.
        if (auto it = answers.find(rule); it != answers.end()) a = it->second;
      }
      // The error text "hang" is a marker and is not returned to the checker.
      if (!a && a.error().What() == "hang") {  // a camera that never answers
        (void)ctx.WaitFor(kWait);
        // Gives back the context's own error, so a run-out deadline is recognised by the code
        // under test as a time-out.
        return errors::Fail(ctx.Err());
      }
      return a;
    };
  }
  void Set(const std::string& rule, errors::Result<RecordingState> a) {
    std::lock_guard l(mu);
    // Replaces an earlier answer, and unlike operator[] does not need a Result that can be default
    // constructed.
    answers.insert_or_assign(rule, std::move(a));
  }
};

std::map<std::string, std::shared_ptr<RecordingChecker>> CheckersFor(Recordings& recs,
                                                                     const std::vector<std::string>& channels) {
  std::map<std::string, std::shared_ptr<RecordingChecker>> out;
  // The rule name is "rule-" plus the channel id; the keys given to Set have to follow the same
  // pattern.
  for (const auto& id : channels) out[id] = std::make_shared<RecordingChecker>(Camera(), id, "rule-" + id, SourceOf(recs.Func()));
  return out;
}

TEST(ChannelsHealthChecker, ALocalServiceDownMarksEveryChannelAndSkipsTheRecordings) {
  struct Case {
    std::string name;
    errors::Result<bool> probe;
  };
  const Case cases[] = {
      {"unhealthy", false},
      {"error", errors::Fail(errors::Error::New("refused"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger::Capture cap;
    Recordings recs;
    // The same checkers serve all three ChannelsHealthChecker objects below, so the healthy flags
    // carry over from one to the next.
    auto checkers = CheckersFor(recs, {"a", "b"});
    ChannelsHealthChecker all(std::make_shared<CountingProbe>(true), checkers, 10);
    // Brings both flags to true first, so that a later false must come from the failed probe.
    ASSERT_EQ(all.CheckAll(Context::Background()), (std::map<std::string, bool>{{"a", true}, {"b", true}}));
    const int reads = recs.reads;

    ChannelsHealthChecker down(std::make_shared<CountingProbe>(c.probe), checkers, 10);
    EXPECT_EQ(down.CheckAll(Context::Background()), (std::map<std::string, bool>{{"a", false}, {"b", false}}));
    EXPECT_EQ(recs.reads, reads);  // no recording read in that cycle
    EXPECT_EQ(Count(cap, "ACAP check failed, marking all channels as unhealthy"), 1);
    // The false stays as the last result of a channel whose next read fails.
    recs.Set("rule-a", errors::Fail(errors::Error::New("camera busy")));
    ChannelsHealthChecker noProbe(nullptr, checkers, 10);
    // a's read fails and keeps the false that the failed probe stored, while b is read again and
    // returns to true.
    EXPECT_EQ(noProbe.CheckAll(Context::Background()), (std::map<std::string, bool>{{"a", false}, {"b", true}}));
  }
}

TEST(ChannelsHealthChecker, AProbeOfSeveralServicesWithOneDownMarksEveryChannel) {
  logger::Capture cap;
  Recordings recs;
  auto multi = std::make_shared<MultiChecker>();
  // One passing and one failing service: the pass must not outweigh the failure.
  multi->Checkers = {std::make_shared<CountingProbe>(true), std::make_shared<CountingProbe>(false)};
  ChannelsHealthChecker all(multi, CheckersFor(recs, {"a", "b"}), 10);
  EXPECT_EQ(all.CheckAll(Context::Background()), (std::map<std::string, bool>{{"a", false}, {"b", false}}));
  // The probe failed before the recording stage, so no rule was read at all.
  EXPECT_EQ(recs.reads, 0);
}

TEST(ChannelsHealthChecker, AFailedOrTimedOutReadKeepsTheLastResult) {
  logger::Capture cap;
  Recordings recs;
  ChannelsHealthChecker all(nullptr, CheckersFor(recs, {"a", "b", "c"}), 10);
  // Sets every flag to true, which makes a kept value distinguishable from the initial false.
  ASSERT_EQ(all.CheckAll(Context::Background()),
            (std::map<std::string, bool>{{"a", true}, {"b", true}, {"c", true}}));
  // Three different outcomes in one cycle: a fails with an ordinary error, b runs into the
  // deadline, and c answers that there is no recording. Only c's is a result, so only c changes.
  recs.Set("rule-a", errors::Fail(errors::Error::New("camera busy")));
  recs.Set("rule-b", errors::Fail(errors::Error::New("hang")));
  recs.Set("rule-c", RecordingState{"", 0});
  // 300 ms is shorter than the checker's own 5 s, so the hanging read ends quickly and with a
  // deadline error.
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 300ms);
  EXPECT_EQ(all.CheckAll(ctx), (std::map<std::string, bool>{{"a", true}, {"b", true}, {"c", false}}));
  cancel();
  // The plain failure and the time-out are logged with different messages, once each.
  EXPECT_EQ(Count(cap, "failed to get recording information. Not updating health status."), 1);
  EXPECT_EQ(Count(cap, "recording check timed out. Not updating health status."), 1);

  ChannelsHealthChecker none(nullptr, {}, 10);
  // With neither a probe nor checkers the result is an empty map, not a failure.
  EXPECT_TRUE(none.CheckAll(Context::Background()).empty());
  EXPECT_EQ(Count(cap, "No recording checkers configured"), 1);
}

TEST(ChannelsHealthChecker, RunsAtMostTheLimitOfRecordingChecksAtOnce) {
  struct Case {
    int limit;
    int channels;
    int expected;  // most reads in flight at once
  };
  // Six channels under a limit of 2 must peak at 2; a limit of 0 means no bound, so all four run
  // together.
  const Case cases[] = {{2, 6, 2}, {0, 4, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    std::atomic<int> inFlight{0}, most{0};
    std::map<std::string, std::shared_ptr<RecordingChecker>> checkers;
    for (int i = 0; i < c.channels; ++i) {
      const std::string id = "ch-" + std::to_string(i);
      checkers[id] = std::make_shared<RecordingChecker>(
          Camera(), id, "rule",
          SourceOf([&](const Context&, const std::string&) -> errors::Result<RecordingState> {
            const int now = ++inFlight;
            // Raises most to now unless another task has already stored a higher value. A failed
            // exchange reloads seen, so the comparison is repeated with the current maximum.
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            // Stay in flight until the expected number have joined (or a while has
            // passed), so that an unbounded fan-out shows.
            (void)Eventually([&] { return most.load() > c.expected; }, 200ms);
            --inFlight;
            return RecordingState{"recording", 0};
          }));
    }
    ChannelsHealthChecker all(nullptr, checkers, c.limit);
    auto results = all.CheckAll(Context::Background());
    EXPECT_EQ(results.size(), static_cast<size_t>(c.channels));
    // Equality checks both directions: the limit is not exceeded, and it is actually used.
    EXPECT_EQ(most.load(), c.expected);
  }
}

TEST(ACAPChecker, ErrorLinesAreLimitedToOnePerPeriod) {
  VideoManagerDouble vm;
  ASSERT_TRUE(vm.Start());
  vm.SetSlowBound(2s);
  vm.SetHealth(VideoManagerDouble::Health::Slow);  // every try ends in its own time-out
  struct Case {
    std::string name;
    std::chrono::nanoseconds maxLogFreq;
    bool everyTry;
  };
  // A setting of 0 falls back to 60 s, far longer than the test, while with 1 ns practically any
  // two tries are far enough apart to be logged.
  const Case cases[] = {{"default of a minute", 0ns, false}, {"a nanosecond", 1ns, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger::Capture cap;
    vm.Log().Clear();
    auto probe = Probe(vm, 30ms, 5ms, 400ms);
    probe->maxLogFreq = c.maxLogFreq;
    // Both calls use the same probe, which shows that the limit holds across calls and not just
    // within one.
    for (int call = 0; call < 2; ++call) EXPECT_FALSE(probe->IsHealthy(Context::Background()));
    const int tries = static_cast<int>(vm.HealthChecks());
    // With 30 ms per try and 5 ms between tries, 400 ms leave room for about eleven tries a call.
    // Without several tries a single line would prove nothing.
    ASSERT_GT(tries, 2);
    const int lines = Count(cap, "Got error during health check");
    if (c.everyTry) {
      EXPECT_GT(lines, 2);
    } else {
      EXPECT_EQ(lines, 1);
    }
  }
}

TEST_F(HealthJobTest, ACheckPassPastItsBoundKeepsTheLastStatuses) {
  logger::Capture cap;
  Recordings recs;
  Job::Options o;
  // Far shorter than both the hang and the checker's 5 s, so it is the pass's own bound that runs
  // out.
  o.CheckTimeout = 200ms;
  o.Recordings = SourceOf(recs.Func());
  auto job = std::make_shared<Job>(sender_, nullptr, Camera(),
                                   std::vector<ChannelConfig>{{"ch-a", "rule-a"}, {"ch-b", "rule-b"}}, o);
  job->StatusPass(Context::Background());
  // Both channels are true by now; any later false has to come from a result that was accepted.
  ASSERT_EQ(job->Statuses(), (std::map<std::string, bool>{{"ch-a", true}, {"ch-b", true}}));
  // ch-b's read hangs past the pass's bound: ch-a's fresh result is dropped too.
  recs.Set("rule-a", RecordingState{"", 0});
  recs.Set("rule-b", errors::Fail(errors::Error::New("hang")));
  // Three passes, because that many accepted false results would be enough to turn ch-a.
  for (int i = 0; i < 3; ++i) job->StatusPass(Context::Background());
  EXPECT_EQ(job->Statuses(), (std::map<std::string, bool>{{"ch-a", true}, {"ch-b", true}}));
  EXPECT_EQ(Count(cap, "health check timed out, keeping last known statuses"), 3);
  recs.Set("rule-b", RecordingState{"recording", 0});
  // The dropped passes left ch-a's streak untouched, so these three start it afresh and the third
  // one reports false.
  for (int i = 0; i < 3; ++i) job->StatusPass(Context::Background());
  EXPECT_EQ(job->Statuses(), (std::map<std::string, bool>{{"ch-a", false}, {"ch-b", true}}));
}

// A stop is no failure: a send it cuts short and a check it ends say nothing,
// while a check past its own bound still says so (above).
TEST_F(HealthJobTest, PassesCutShortByTheStopLogNothing) {
  logger::Capture cap;
  // Gives the job results to send; without them SendPass would do nothing and the wait below would
  // fail.
  job_->StatusPass(Context::Background());
  const size_t before = gateway_->Count();
  // Keeps the next request unanswered, so that the stop meets a send in progress.
  gateway_->Hold(true);
  auto [ctx, stop] = context::WithCancel(Context::Background());
  auto send = std::async(std::launch::async, [&, c = ctx] { job_->SendPass(c); });
  // Stopping before the request has arrived would test a send that did not start.
  ASSERT_TRUE(gateway_->WaitFor(before + 1, 20000ms)) << "the send reached the gateway";
  stop();
  EXPECT_EQ(send.wait_for(20s), std::future_status::ready) << "the stop ended the send";
  gateway_->Hold(false);
  send.get();
  // The context has already ended here, so this covers a check that begins after the stop.
  job_->StatusPass(ctx);
  EXPECT_EQ(Count(cap, "failed to send health status"), 0) << cap.Text();
  EXPECT_EQ(Count(cap, "health check timed out"), 0) << cap.Text();
}

// The job as the application runs it: Start, then Stop or the end of its context.
TEST_F(HealthJobTest, StartedTheFirstSendFollowsTheFirstCheckAndEachSendItsPeriod) {
  struct Case {
    std::string name;
    std::chrono::milliseconds update, send;
    bool stopByContext;
  };
  // The first case would show extra sends while checks keep running, and ends through Stop. The
  // second allows one check and one send, and ends through its context alone.
  const Case cases[] = {
      // A send timed from the job's start, or one sent with every check, shows as
      // a second report.
      {"long send period", 10ms, 1h, false},
      {"long update period", 1h, 1h, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger::Capture cap;
    // The gateway is shared by both cases, so reports are counted from here.
    const size_t before = gateway_->Count();
    Job::Options o;
    o.UpdatePeriod = c.update;
    o.SendPeriod = c.send;
    o.Recordings = SourceOf([](const Context&, const std::string&) -> errors::Result<RecordingState> {
      return RecordingState{"recording", 0};
    });
    auto job = std::make_shared<Job>(sender_, nullptr, Camera(), std::vector<ChannelConfig>{{"ch-a", "rule-a"}}, o);
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    job->Start(ctx);
    ASSERT_TRUE(gateway_->WaitFor(before + 1, 10000ms));
    EXPECT_EQ(LastBatch(), (std::map<std::string, std::string>{{"ch-a", "true"}}));
    // Only the short update period produces more checks. Waiting for five of them gives a wrongly
    // coupled send time to show up as a second report.
    if (c.update < 1s) {
      ASSERT_TRUE(Eventually([&] { return Count(cap, "checking health status for all channels") >= 5; }));
    }
    EXPECT_EQ(gateway_->Count(), before + 1);
    if (c.stopByContext) {
      // No Stop has been called yet: the end of the context must wind the job down by itself,
      // which happens in the background and so is waited for.
      cancel();
      ASSERT_TRUE(Eventually([&] { return Count(cap, "health check job stopped") == 1; }));
    } else {
      job->Stop();
    }
    job->Stop();  // a second stop changes nothing
    cancel();
    const auto lines = cap.Lines();
    std::vector<std::string> order;
    // Collects each message at most once, so a size of 7 means that all seven were logged.
    for (const std::string msg : {"health check job started", "checking health status for all channels",
                                  "first status check complete, starting sender",
                                  "sending health status for all channels", "health status job stopped",
                                  "health sending job stopped", "health check job stopped"}) {
      for (const auto& l : lines) {
        if (l.find(msg) != std::string::npos) {
          order.push_back(msg);
          break;
        }
      }
    }
    EXPECT_EQ(order.size(), 7u) << cap.Text();
    // Neither the second Stop nor the late cancel may write the line again.
    EXPECT_EQ(Count(cap, "health check job stopped"), 1);
    // The job reports its own stop last, after the lines of the checking and sending parts.
    EXPECT_THAT(lines.back(), HasSubstr("health check job stopped"));
  }
}

TEST_F(HealthJobTest, WhenTheFirstPassRunsPastItsBoundTheFirstSendStillFollowsWithEveryChannelFalse) {
  logger::Capture cap;
  Recordings recs;
  // Set before the job starts, so that not even the first pass gets a result.
  recs.Set("rule-a", errors::Fail(errors::Error::New("hang")));
  Job::Options o;
  o.CheckTimeout = 100ms;
  // With periods of an hour the test sees just the first check and the first send.
  o.UpdatePeriod = 1h;
  o.SendPeriod = 1h;
  o.Recordings = SourceOf(recs.Func());
  auto job = std::make_shared<Job>(sender_, nullptr, Camera(), std::vector<ChannelConfig>{{"ch-a", "rule-a"}}, o);
  job->Start(Context::Background());
  ASSERT_TRUE(gateway_->WaitFor(1, 10000ms));
  // No status was ever set, so the report carries the initial false of Status.
  EXPECT_EQ(LastBatch(), (std::map<std::string, std::string>{{"ch-a", "false"}}));
  EXPECT_EQ(Count(cap, "health check timed out, keeping last known statuses"), 1);
  job->Stop();
}

}  // namespace
}  // namespace vexo::health

namespace vexo::health {
namespace {

// The two periods come from their own settings: values that differ show a swap.
TEST(JobOptions, PeriodsFromTheirOwnSettings) {
  // Answers a few keys and nothing for the rest, which are then left at their defaults.
  auto cfg = config::Decode([](const std::string& key) -> std::optional<std::string> {
    // 45 and 20 differ from each other and from the default of 60, so a setting that is ignored is
    // noticed just as a swap is.
    if (key == "HEALTH_STATUS_SEND_PERIOD") return "45s";
    if (key == "HEALTH_STATUS_UPDATE_PERIOD") return "20s";
    if (key == "K3K_DEVICE_REGISTRATION_HOST") return "registry.example";
    return std::nullopt;
  });
  ASSERT_TRUE(cfg) << cfg.error().What();
  const Job::Options o = Job::Options::FromConfig(*cfg);
  EXPECT_EQ(o.SendPeriod, std::chrono::seconds(45));
  EXPECT_EQ(o.UpdatePeriod, std::chrono::seconds(20));
  // Without settings both periods are 60 s.
  const Job::Options d = Job::Options::FromConfig(config::Defaults());
  EXPECT_EQ(d.SendPeriod, std::chrono::seconds(60));
  EXPECT_EQ(d.UpdatePeriod, std::chrono::seconds(60));
}

// The service as start-up starts it once the channel list is known: it watches
// only the channels with a recording rule, and a device with none of them (or
// with no channel at all) starts no job but never fails start-up.
TEST(JobService, WatchesTheChannelsWithARecordingRuleAndNeverFailsStartUp) {
  struct Case {
    std::string name;
    std::vector<std::string> channels;               // the cloud's channel list
    std::map<std::string, std::string> recorded;     // cloud channel with a rule -> its image source
    std::vector<std::string> logged;
    bool started;
  };
  // The expected line in the last case includes the channel id, which proves that it was ch-a that
  // was skipped and ch-b that was kept.
  const Case cases[] = {
      {"no channels", {}, {}, {"health check exiting, no channels found"}, false},
      {"no channel with a recording rule",
       {"ch-a"},
       {},
       {"no recording rule found for DMS channel, skipping", "health check exiting, no valid channel configs"},
       false},
      {"one of two with a recording rule",
       {"ch-a", "ch-b"},
       {{"ch-b", "I1"}},
       {"no recording rule found for DMS channel, skipping\t{\"dms_channel_id\": \"ch-a\"", "health check job started"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger::Capture cap;
    auto store = std::make_shared<channel::RecordingStore>();
    channel::RecordingStore::Map rules;
    // Rules are keyed by image source and the mapping leads from cloud channel to source, so a
    // channel is found only when both are filled in.
    for (const auto& [dms, source] : c.recorded) rules[source].RecordingRuleName = "rule-" + dms;
    store->Set(rules);
    store->SetDMSMapping(channel::RecordingStore::Mapping(c.recorded.begin(), c.recorded.end()));

    JobService::Options o;
    // Hour-long periods keep the started job to at most its first check and first send while the
    // test runs.
    o.Settings.SendPeriod = 1h;
    o.Settings.UpdatePeriod = 1h;
    JobService service(o, store);
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    lifecycle::Online online;
    online.ctx = ctx;
    online.camera = Camera();
    online.tokens = std::make_shared<rigs::TokenSource>("access-token-1", "token service down");
    auto urls = std::make_shared<config::CloudUrls>();
    urls->ApiGatewayHost = "127.0.0.1:9";  // nothing listens: a send fails at once
    online.urls = urls;
    // Start uses only the ids of this list, so every channel can have the same contents.
    for (const auto& id : c.channels) online.channels.Channels[id] = dms::Channel{"I0", ""};

    auto started = service.Start(online);
    // Success is expected in every case, including those in which no job is created.
    EXPECT_TRUE(started) << started.error().What();
    for (const auto& line : c.logged) EXPECT_THAT(cap.Text(), HasSubstr(line));
    EXPECT_EQ(Count(cap, "health check job started"), c.started ? 1 : 0);
    cancel();
    // Where no job was started there is nothing to stop, and Stop must still return success.
    EXPECT_TRUE(service.Stop(Context::Background()));
  }
}

}  // namespace
}  // namespace vexo::health
