#include "src/application/orchestration/orchestrator.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <thread>

#include "lib/httplib/network/retry_after.h"
#include "lib/platform/files/files.h"
#include "lib/platform/files/mounts.h"
#include "lib/platform/http/http.h"
#include "src/application/card/folder.h"
#include "src/infrastructure/requester/requester.h"
#include "src/logger/logger.h"
#include "tests/fakes/camera_apps.h"
#include "tests/fakes/camera_double.h"
#include "tests/fakes/cloud_double.h"
#include "tests/fakes/manifest_routes.h"
#include "tests/fakes/package_server.h"
#include "tests/support/rigs/token_source.h"
#include "tests/support/temp_dir.h"

namespace vexo::orchestration {
namespace {

using namespace std::chrono_literals;
using manifest::App;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

fakes::PackageServer::Package Sized(uint64_t size) {
  fakes::PackageServer::Package p;
  p.size = size;
  return p;
}

class FakeClaims : public claims::Gatherer {
 public:
  errors::Result<void> DeleteLocal() override { return errors::Ok(); }
  errors::Result<claims::Claims> Fetch(const context::Context&, const std::string&, const std::string&) override {
    return errors::Fail(errors::Error::New("not used"));
  }
  errors::Result<claims::Claims> GetLocal() override {
    std::lock_guard lk(mu);
    if (missing) return errors::Fail(errors::Error::New("open claims.json: no such file or directory"));
    claims::Claims c;
    c.ID = "dev-1";
    return c;
  }
  std::string Path() override { return "claims.json"; }
  errors::Result<void> StoreLocal(const claims::Claims&) override { return errors::Ok(); }
  void SetMissing(bool m) {
    std::lock_guard lk(mu);
    missing = m;
  }

 private:
  std::mutex mu;
  bool missing = false;
};

// Hands out a fixed manifest; counts the calls; can hold a call until released,
// or throw in place of answering.
class FakeManifest : public ManifestSource {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    int finished = 0;
    bool hold = false;
    bool held = false;
    bool boom = false;
    bool outOfMemory = false;
    // The Retry-After each call meets at a busy gateway, call by call (zero past
    // the list's end): the manifest served from the cache in its place, or, with
    // failBusy, the call failing with that wait on its error (whole seconds).
    std::vector<std::chrono::nanoseconds> retryAfters;
    bool failBusy = false;
    bool failWhenCancelled = false;  // a call whose context ended fails with its error
    std::string deviceID;
    std::vector<App> apps;
  };
  explicit FakeManifest(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  errors::Result<WantedApps> GetManifest(const Context& ctx, const std::string& deviceID, bool) override {
    std::unique_lock lk(s_->mu);
    ++s_->calls;
    s_->deviceID = deviceID;
    s_->held = s_->hold;
    s_->cv.notify_all();
    s_->cv.wait_for(lk, 10s, [&] { return !s_->hold; });
    s_->held = false;
    ++s_->finished;
    s_->cv.notify_all();
    if (s_->failWhenCancelled && ctx.Done()) return errors::Fail(ctx.Err());
    if (s_->boom) throw std::runtime_error("manifest exploded");
    if (s_->outOfMemory) throw std::bad_alloc();
    const size_t n = static_cast<size_t>(s_->calls - 1);
    const auto busy = n < s_->retryAfters.size() ? s_->retryAfters[n] : std::chrono::nanoseconds{};
    if (s_->failBusy && busy > 0s) {
      http::Header h;
      h.Set("Retry-After", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(busy).count()));
      return errors::Fail(network::WithRetryAfter(errors::Error::New("gateway busy"), 503, h));
    }
    WantedApps w;
    w.ACAPs = s_->apps;
    w.RetryAfter = busy;
    return w;
  }

 private:
  std::shared_ptr<Shared> s_;
};

// An empty camera that records its listings; its package host can be made to fail.
class EmptyCamera : public Packages {
 public:
  std::atomic<int> listings{0};
  std::atomic<int> downloads{0};
  std::atomic<bool> failDownloads{false};
  errors::Result<acap::Package> DownloadFile(const Context&, const App& app) override {
    ++downloads;
    if (failDownloads) return errors::Fail(errors::Error::New("package host answered 503"));
    return acap::Package{"/card/velmora/" + app.Name + ".eap", 1};
  }
  errors::Result<std::vector<App>> ListApps(const Context&) override {
    ++listings;
    return std::vector<App>{};
  }
  errors::Result<void> LoadLocally(const Context&, const acap::Package&) override { return errors::Ok(); }
  errors::Result<void> Remove(const Context&, const std::string&) override { return errors::Ok(); }
  errors::Result<void> Start(const Context&, const std::string&) override { return errors::Ok(); }
  errors::Result<void> Stop(const Context&, const std::string&) override { return errors::Ok(); }
};

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

class OrchestratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    claims_ = std::make_shared<FakeClaims>();
    manifest_ = std::make_shared<FakeManifest::Shared>();
    camera_ = std::make_shared<EmptyCamera>();
    broker_ = std::make_shared<jobmonitor::Broker>();
    ASSERT_TRUE(broker_->AddJob(kStartupJob));
    broker_->Job(kStartupJob)->SetData("Ready");
    mountTable_ = tmp_.path() + "/mountinfo";
    MountCard(true);
  }
  // The mount table with a card on the folder "sd", or without one.
  void MountCard(bool in) {
    const std::string card =
        "41 30 179:1 / " + files::ResolvedMountPoint(tmp_.path() + "/sd") + " rw - vfat /dev/mmcblk0p1 rw\n";
    ASSERT_TRUE(files::WriteFileAtomic(mountTable_, "22 1 0:21 / / rw - ext4 /dev/root rw\n" + (in ? card : ""), 0644));
  }
  void TearDown() override {
    cancel_();
    for (auto& t : tasks_) t.join();
  }
  // The card's maker folder as the wiring hands it over: "velmora" on the card
  // of the folder "sd".
  std::function<errors::Result<void>()> CardFolder() {
    return [disk = tmp_.path() + "/sd", table = mountTable_] { return card::EnsureFolder(disk, table); };
  }

  std::shared_ptr<Orchestrator> New(std::chrono::nanoseconds min, std::chrono::nanoseconds max) {
    Orchestrator::Options o;
    o.MinFrequency = min;
    o.MaxFrequency = max;
    o.FlashLocation = tmp_.path() + "/flash";
    o.MakerFolder = CardFolder();
    return std::make_shared<Orchestrator>(claims_, std::make_unique<FakeManifest>(manifest_), broker_, camera_,
                                          std::move(o));
  }
  int Calls() {
    std::lock_guard lk(manifest_->mu);
    return manifest_->calls;
  }
  int Finished() {
    std::lock_guard lk(manifest_->mu);
    return manifest_->finished;
  }
  void Hold(bool h) {
    {
      std::lock_guard lk(manifest_->mu);
      manifest_->hold = h;
    }
    manifest_->cv.notify_all();
  }
  bool WaitHeld() {
    std::unique_lock lk(manifest_->mu);
    return manifest_->cv.wait_for(lk, 10s, [&] { return manifest_->held; });
  }

  support::TempDir tmp_;
  std::string mountTable_;
  std::shared_ptr<FakeClaims> claims_;
  std::shared_ptr<FakeManifest::Shared> manifest_;
  std::shared_ptr<EmptyCamera> camera_;
  std::shared_ptr<jobmonitor::Broker> broker_;
  std::vector<std::thread> tasks_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_ = [] {};
  void Bind() { std::tie(ctx_, cancel_) = context::WithCancel(Context::Background()); }
};

TEST(RetryBackoffTest, WaitsForCounterValues) {
  struct Case {
    std::chrono::nanoseconds min, max;
    uint64_t n;
    std::chrono::nanoseconds want;
  } cases[] = {
      {30s, 1800s, 0, 30s},     {30s, 1800s, 1, 60s},     {30s, 1800s, 2, 120s},   {30s, 1800s, 3, 240s},
      {30s, 1800s, 4, 480s},    {30s, 1800s, 5, 960s},    {30s, 1800s, 6, 1800s},  {30s, 1800s, 7, 1800s},
      {30s, 1800s, 5000, 1800s},  // far too large to represent
      {1800s, 1800s, 0, 1800s}, {1800s, 1800s, 3, 1800s}, {3600s, 1800s, 0, 1800s},  // no range: the maximum
      {0s, 1800s, 0, 100ms},    {0s, 1800s, 1, 200ms},    {-5s, 1800s, 0, 100ms},   // no minimum: 100 ms
      {1s, 0s, 0, 1s},          {1s, 0s, 9, 10s},         // no maximum: 10 s
      {1ns, 1s, 0, 1ns},
  };
  for (const auto& c : cases) {
    backoff::Backoff b(RetryBackoff(c.min, c.max));
    EXPECT_EQ(b.At(c.n), c.want) << c.min.count() << "/" << c.max.count() << " n=" << c.n;
  }
}

// The waits the loop announced, taken from its debug lines (with the attempt each).
std::vector<std::string> AnnouncedWaits(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find("backoff in effect, waiting before retry") == std::string::npos) continue;
    out.push_back(l.substr(l.find('{')));
  }
  return out;
}

// A check that the stop cuts short is no failure: it says nothing.
TEST_F(OrchestratorTest, ACheckCutShortByTheStopLogsNoFailure) {
  logger::Capture logs(logger::Level::Debug);
  {
    std::lock_guard lk(manifest_->mu);
    manifest_->hold = true;
    manifest_->failWhenCancelled = true;
  }
  Bind();
  auto o = New(1ms, 16ms);
  o->Run(ctx_);
  {
    std::unique_lock lk(manifest_->mu);
    ASSERT_TRUE(manifest_->cv.wait_for(lk, 20s, [&] { return manifest_->held; }));
  }
  cancel_();
  {
    std::unique_lock lk(manifest_->mu);
    manifest_->hold = false;
    manifest_->cv.notify_all();
    ASSERT_TRUE(manifest_->cv.wait_for(lk, 20s, [&] { return manifest_->finished == 1; }));
  }
  ASSERT_TRUE(WaitUntil([&] { return o->State() == monitor::StateTerminated; })) << logs.Text();
  // The state turns Terminated as the context ends, before the pass has said
  // anything: the orchestrator's end waits for the pass, so its lines are in.
  o.reset();
  EXPECT_THAT(logs.Text(), Not(HasSubstr("failed to check and update apps"))) << logs.Text();
}

TEST_F(OrchestratorTest, FailedChecksDoubleTheWaitUpToTheMaximumAndASuccessResetsIt) {
  logger::Capture logs(logger::Level::Debug);
  claims_->SetMissing(true);
  Bind();
  auto o = New(1ms, 16ms);
  o->Run(ctx_);
  ASSERT_TRUE(WaitUntil([&] { return AnnouncedWaits(logs.Lines()).size() >= 6; })) << logs.Text();
  // Every check failed on the claims, before the manifest was asked for.
  EXPECT_EQ(Calls(), 0);
  EXPECT_THAT(logs.Text(), HasSubstr("failed to check and update apps, will retry\t{\"error\": "
                                     "\"open claims.json: no such file or directory\"}"));
  auto waits = AnnouncedWaits(logs.Lines());
  waits.resize(6);
  EXPECT_THAT(waits, ElementsAre("{\"backoff\": 0.002, \"attempt\": 2}", "{\"backoff\": 0.004, \"attempt\": 3}",
                                 "{\"backoff\": 0.008, \"attempt\": 4}", "{\"backoff\": 0.016, \"attempt\": 5}",
                                 "{\"backoff\": 0.016, \"attempt\": 6}", "{\"backoff\": 0.016, \"attempt\": 7}"));

  // The claims come back: the next check succeeds and the waits start again at
  // the base period, announcing nothing.
  claims_->SetMissing(false);
  ASSERT_TRUE(WaitUntil([&] { return Calls() >= 3; })) << logs.Text();
  cancel_();
  ASSERT_TRUE(WaitUntil([&] { return o->State() == monitor::StateTerminated; }));
  const auto lines = logs.Lines();
  auto reset = std::find_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("resetting backoff") != std::string::npos; });
  ASSERT_NE(reset, lines.end());
  EXPECT_TRUE(AnnouncedWaits(std::vector<std::string>(reset, lines.end())).empty()) << logs.Text();
}

// A busy gateway's Retry-After is the least wait before the next check, whether
// the check failed or a cached manifest served; at most the longest wait. Each
// wait takes the Retry-After of the check just made, and only that one: checks
// that meet 8, 0, 0, 12 ms wait 8, the base, the base, 12.
TEST_F(OrchestratorTest, EachWaitTakesTheRetryAfterOfTheCheckJustMade) {
  struct Case {
    bool fail;
    std::vector<std::chrono::nanoseconds> retryAfters;
    std::chrono::nanoseconds max;
    std::vector<std::string> want;  // the busy lines, in order
  } cases[] = {
      {false, {8ms, 0ms, 0ms, 12ms}, 1s,
       {"{\"retryAfter\": 0.008, \"wait\": 0.008}", "{\"retryAfter\": 0.012, \"wait\": 0.012}"}},
      {true, {1s, 0ms, 1s}, 1s, {"{\"retryAfter\": 1, \"wait\": 1}", "{\"retryAfter\": 1, \"wait\": 1}"}},
      {false, {3600s, 3600s}, 16ms,
       {"{\"retryAfter\": 3600, \"wait\": 0.016}", "{\"retryAfter\": 3600, \"wait\": 0.016}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want[0] + (c.fail ? " failing" : ""));
    logger::Capture logs(logger::Level::Debug);
    claims_->SetMissing(false);
    {
      std::lock_guard lk(manifest_->mu);
      manifest_->retryAfters = c.retryAfters;
      manifest_->failBusy = c.fail;
      manifest_->calls = 0;
    }
    Bind();
    auto o = New(1ms, c.max);
    o->Run(ctx_);
    // The pass's lines in order: a check ("getting" stands for the fake's
    // call), then its wait, busy or not.
    const auto walk = [&] {
      std::vector<std::string> out;
      for (const auto& l : logs.Lines()) {
        if (l.find("the cloud is busy, waiting for its retry-after") != std::string::npos) {
          out.push_back(l.substr(l.find('{')));
        } else if (l.find("checking and updating apps completed") != std::string::npos) {
          out.push_back("check");
        }
      }
      return out;
    };
    const size_t checks = c.retryAfters.size() + 1;
    ASSERT_TRUE(WaitUntil([&] { return Calls() >= static_cast<int>(checks); }, 30s)) << logs.Text();
    cancel_();
    ASSERT_TRUE(WaitUntil([&] { return o->State() == monitor::StateTerminated; }));
    // After the n-th check, the n-th Retry-After's line alone, if any.
    std::vector<std::string> want;
    size_t next = 0;
    for (size_t i = 0; i < c.retryAfters.size(); ++i) {
      want.push_back("check");
      if (c.retryAfters[i] > 0s) want.push_back(c.want[next++]);
    }
    auto got = walk();
    ASSERT_GE(got.size(), want.size()) << logs.Text();
    got.resize(want.size());
    EXPECT_EQ(got, want) << logs.Text();
  }
}

TEST_F(OrchestratorTest, AForcedCheckDuringALongWaitRunsAtOnceAndTheWaitsStartAgain) {
  logger::Capture logs(logger::Level::Debug);
  claims_->SetMissing(true);
  Bind();
  auto o = New(10ms, 1h);
  o->Run(ctx_);
  // Failing checks until the loop waits 1.28 s (the eighth attempt).
  const std::string longWait = "{\"backoff\": 1.28, \"attempt\": 8}";
  ASSERT_TRUE(WaitUntil([&] {
    auto w = AnnouncedWaits(logs.Lines());
    return !w.empty() && w.back() == longWait;
  })) << logs.Text();
  const size_t before = AnnouncedWaits(logs.Lines()).size();
  ASSERT_TRUE(o->ForceCheck(ctx_, "ch-1"));
  // The forced check fails too, yet the waits start again from the base period:
  // the next one announced is the second.
  ASSERT_TRUE(WaitUntil([&] { return AnnouncedWaits(logs.Lines()).size() > before; }, 5s)) << logs.Text();
  EXPECT_EQ(AnnouncedWaits(logs.Lines())[before], "{\"backoff\": 0.02, \"attempt\": 2}") << logs.Text();
}

TEST_F(OrchestratorTest, StatesAndJobTextAndOneForcedCheckPendingAtATime) {
  Bind();
  auto o = New(1h, 2h);  // only forced checks run in this test
  EXPECT_EQ(o->State(), "pending");
  o->Run(ctx_);
  EXPECT_EQ(o->State(), "sleeping");

  Hold(true);
  ASSERT_TRUE(o->ForceCheck(ctx_, "ch-1"));
  ASSERT_TRUE(WaitHeld());
  EXPECT_EQ(o->State(), "running");
  EXPECT_EQ(manifest_->deviceID, "dev-1");
  auto job = broker_->Job(kStartupJob);
  EXPECT_EQ(job->Data(), "Checking for Updates");

  // While the check runs: one forced check is queued, a second is refused.
  ASSERT_TRUE(o->ForceCheck(ctx_, "ch-2"));
  auto second = o->ForceCheck(ctx_, "ch-3");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().What(), "force check already pending for channel: ch-3");
  auto [ended, end] = context::WithCancel(Context::Background());
  end();
  auto late = o->ForceCheck(ended, "ch-4");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().What(),
            "context canceled while trying to trigger force check for channel ch-4: context canceled");
  EXPECT_TRUE(late.error().Is(context::Canceled()));

  // Released: the queued check runs right after, then the loop sleeps for its hour.
  Hold(false);
  // An extra check shows as a count past two, not as a wait that never ends.
  ASSERT_TRUE(WaitUntil([&] { return Finished() >= 2 && o->State() == "sleeping"; }));
  EXPECT_EQ(job->Data(), "Ready");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Finished(), 2);
  EXPECT_EQ(Calls(), 2);
  EXPECT_EQ(camera_->listings.load(), 2);

  cancel_();
  ASSERT_TRUE(WaitUntil([&] { return o->State() == "terminated"; }));
  auto after = o->ForceCheck(Context::Background(), "");
  EXPECT_FALSE(after);
}

TEST_F(OrchestratorTest, APanicInACheckStopsTheOrchestratorForGood) {
  logger::Capture logs(logger::Level::Debug);
  logger::RedirectStdLog();
  Bind();
  auto o = New(1h, 2h);
  o->Run(ctx_);
  manifest_->boom = true;
  ASSERT_TRUE(o->ForceCheck(ctx_, ""));
  ASSERT_TRUE(WaitUntil([&] { return o->State() == "failed"; })) << o->State();
  // Logged right after the state turns.
  EXPECT_TRUE(WaitUntil([&] { return logs.Text().find("Recovered: manifest exploded") != std::string::npos; }))
      << logs.Text();
  // The job shows its text again, and nothing starts the loop again.
  EXPECT_EQ(broker_->Job(kStartupJob)->Data(), "Ready");
  auto r = o->ForceCheck(ctx_, "");
  EXPECT_FALSE(r);
  o->Run(ctx_);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Calls(), 1);
  EXPECT_EQ(o->State(), "failed");
}

TEST_F(OrchestratorTest, RunningOutOfMemoryFailsThatCheckAndTheNextFetchesTheManifestAgain) {
  logger::Capture logs(logger::Level::Debug);
  logger::RedirectStdLog();
  manifest_->outOfMemory = true;
  Bind();
  auto o = New(1ms, 8ms);
  o->Run(ctx_);
  // Check after check fails, each one asking for the manifest afresh, with the
  // back-off growing as for any failure; the loop never stops.
  ASSERT_TRUE(WaitUntil([&] { return AnnouncedWaits(logs.Lines()).size() >= 3; })) << logs.Text();
  EXPECT_GE(Calls(), 3);
  EXPECT_THAT(logs.Text(), HasSubstr("failed to check and update apps, will retry\t{\"error\": "
                                     "\"check ran out of memory: std::bad_alloc\"}"));
  EXPECT_EQ(AnnouncedWaits(logs.Lines())[0], "{\"backoff\": 0.002, \"attempt\": 2}");
  EXPECT_NE(o->State(), "failed");
  EXPECT_THAT(logs.Text(), Not(HasSubstr("Recovered")));
  EXPECT_EQ(broker_->Job(kStartupJob)->Data(), "Ready");

  // Memory back: the next check succeeds and a forced one is still taken.
  {
    std::lock_guard lk(manifest_->mu);
    manifest_->outOfMemory = false;
  }
  ASSERT_TRUE(WaitUntil([&] { return logs.Text().find("resetting backoff") != std::string::npos; })) << logs.Text();
  EXPECT_TRUE(o->ForceCheck(ctx_, ""));
}

TEST_F(OrchestratorTest, AForcedCheckDuringALongFailingCheckRunsRightAfterIt) {
  Bind();
  auto o = New(1h, 2h);  // the back-off alone would wait two hours after the failure
  o->Run(ctx_);
  Hold(true);
  ASSERT_TRUE(o->ForceCheck(ctx_, "ch-1"));
  ASSERT_TRUE(WaitHeld());
  ASSERT_TRUE(o->ForceCheck(ctx_, "ch-2"));  // answered as queued: it must happen
  {
    std::lock_guard lk(manifest_->mu);
    manifest_->outOfMemory = true;
  }
  Hold(false);
  ASSERT_TRUE(WaitUntil([&] { return Finished() == 2; })) << Calls();
  EXPECT_TRUE(WaitUntil([&] { return o->State() == "sleeping"; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Calls(), 2);
}

TEST_F(OrchestratorTest, AnAppThatKeepsFailingBacksTheChecksOff) {
  logger::Capture logs(logger::Level::Debug);
  camera_->failDownloads = true;
  App app;
  app.Name = "vision";
  app.Version = "1.0";
  app.PullAddress = "https://packages.test/vision.eap";
  manifest_->apps = {app};
  Bind();
  auto o = New(1ms, 16ms);
  o->Run(ctx_);
  // Each check downloads once and fails: the waits double as after any failed check.
  ASSERT_TRUE(WaitUntil([&] { return AnnouncedWaits(logs.Lines()).size() >= 4; })) << logs.Text();
  auto waits = AnnouncedWaits(logs.Lines());
  waits.resize(4);
  EXPECT_THAT(waits, ElementsAre("{\"backoff\": 0.002, \"attempt\": 2}", "{\"backoff\": 0.004, \"attempt\": 3}",
                                 "{\"backoff\": 0.008, \"attempt\": 4}", "{\"backoff\": 0.016, \"attempt\": 5}"));
  EXPECT_THAT(logs.Text(), HasSubstr("installation failed for vision: [load] Failed to load service "
                                     "https://packages.test/vision.eap: package host answered 503"));
  EXPECT_THAT(logs.Text(), Not(HasSubstr("resetting backoff")));
  cancel_();
  ASSERT_TRUE(WaitUntil([&] { return o->State() == monitor::StateTerminated; }));
  EXPECT_LE(camera_->downloads.load(), Calls());
}

// Without a card on the disk location the maker folder would land on its bare
// folder, the camera's own storage: each pass asks again, and the folder is
// made once a card is there.
TEST_F(OrchestratorTest, MakesTheMakerFolderOnlyOnACard) {
  logger::Capture logs(logger::Level::Debug);
  MountCard(false);
  Bind();
  auto o = New(1ms, 4ms);
  o->Run(ctx_);
  ASSERT_TRUE(WaitUntil([&] { return Calls() >= 3; })) << logs.Text();
  EXPECT_FALSE(fs::exists(tmp_.path() + "/sd"));
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("failed to ensure data folder"));
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("no SD card mounted at " + tmp_.path() + "/sd"));
  MountCard(true);
  EXPECT_TRUE(WaitUntil([&] {
    struct stat st {};
    return ::stat((tmp_.path() + "/sd/velmora").c_str(), &st) == 0 && (st.st_mode & 07777) == 0777;
  })) << logs.Text();
}

TEST_F(OrchestratorTest, KeepsTheDownloadFolderOpenToAll) {
  // Missing (made with its parents under a narrowing mask) or present with a narrow
  // mode: either way the folder ends up 0777.
  const mode_t before = ::umask(022);
  const std::string folder = tmp_.path() + "/sd/velmora";
  for (bool present : {false, true}) {
    if (present) {
      fs::remove_all(folder);
      fs::create_directories(folder);
      ::chmod(folder.c_str(), 0700);
    }
    Bind();
    auto o = New(1h, 2h);
    o->Run(ctx_);
    EXPECT_TRUE(WaitUntil([&] {
      struct stat st {};
      return ::stat(folder.c_str(), &st) == 0 && (st.st_mode & 07777) == 0777;
    })) << "present=" << present;
    cancel_();
    for (auto& t : tasks_) t.join();
    tasks_.clear();
  }
  ::umask(before);
}

}  // namespace
}  // namespace vexo::orchestration

namespace vexo::orchestration {
namespace {

// One check after another through the real manifest manager and the camera's
// package manager, against the cloud, package server and camera doubles.
class ThroughTheDoubles : public OrchestratorTest {
 protected:
  void SetUp() override {
    OrchestratorTest::SetUp();
    ::umask(0);
    setenv("ENV", "test", 1);
    camera_double_.AddDigestUser("root", "pass");
    apps_ = std::make_unique<fakes::CameraApps>(camera_double_);
    ASSERT_TRUE(camera_double_.Start());
    ASSERT_TRUE(cloud_.Start());
    setenv("SSL_CERT_FILE", cloud_.CAFile().c_str(), 1);
    routes_ = std::make_unique<fakes::ManifestRoutes>(cloud_);
    ASSERT_TRUE(packages_.Start());
    packages_.Add("/pkg/vision_1_0.eap", Sized(2048));

    config::BackendConfig bc;
    bc.URL = *http::URL::Parse(camera_double_.URL());
    bc.Timeout = 20s;
    bc.SecretFunc = [](const Context&) -> errors::Result<secrets::UserIdentitySecrets> {
      return secrets::UserIdentitySecrets{"root", "pass"};
    };
    auto r = requester::NewRequester(std::move(bc));
    ASSERT_TRUE(r);
    acap::Options po;
    po.LocalDirectory = tmp_.path() + "/sd/velmora";
    po.CardMountPoint = tmp_.path() + "/sd";
    po.MountTable = mountTable_;
    po.Requester = *r;
    po.AllowInsecurePullAddress = true;  // the package server is plain loopback http
    po.VerifyFileForDownload = [](const Context&, http::Client&, const std::string&, bool) {
      return errors::Result<void>{};
    };
    packageManager_ = std::make_shared<acap::PackageManager>(std::move(po));
  }
  void TearDown() override {
    OrchestratorTest::TearDown();
    unsetenv("SSL_CERT_FILE");
    packages_.Stop();
    cloud_.Stop();
    camera_double_.Stop();
  }

  std::shared_ptr<Orchestrator> NewReal() {
    ManifestManager::Options mo;
    mo.FlashLocation = tmp_.path() + "/flash";
    claims::Claims c;
    c.ID = "dev-1";
    auto mm = std::make_unique<ManifestManager>(cloud_.URL(), std::make_shared<rigs::TokenSource>("access-token"), c,
                                                std::vector<std::string>{"c1"}, mo);
    Orchestrator::Options o;
    o.MinFrequency = 1h;
    o.MaxFrequency = 2h;
    o.FlashLocation = tmp_.path() + "/flash";
    o.MakerFolder = CardFolder();
    return std::make_shared<Orchestrator>(claims_, std::move(mm), broker_, packageManager_, std::move(o));
  }
  // One forced check, waited for until the loop sleeps again.
  void Check(Orchestrator& o) {
    const size_t before = Completed();
    ASSERT_TRUE(o.ForceCheck(ctx_, ""));
    ASSERT_TRUE(WaitUntil([&] { return Completed() > before && o.State() == "sleeping"; }));
  }
  size_t Completed() { return cloud_.Log().Find("GET", "/api/v3/devices/dev-1/manifest").size(); }
  std::vector<std::string> Controls() {
    std::vector<std::string> out;
    for (const auto& r : camera_double_.Log().Find("GET", "/axis-cgi/applications/control.cgi")) {
      if (r.status != 401) out.push_back(r.raw_query);  // not the Digest probes
    }
    return out;
  }

  fakes::CameraDouble camera_double_;
  std::unique_ptr<fakes::CameraApps> apps_;
  fakes::CloudDouble cloud_;
  std::unique_ptr<fakes::ManifestRoutes> routes_;
  fakes::PackageServer packages_;
  std::shared_ptr<acap::PackageManager> packageManager_;
};

TEST_F(ThroughTheDoubles, InstallsThenStartsThenLeavesTheCameraAlone) {
  apps_->SetApps({{"oldapp", "Old", "Velmora", "3.1", "Running"},
                  {"vexo_edge_poc", "VexO", "Velmora", "2.0", "Running"}});
  apps_->InstallOnUpload("vision_1_0.eap", {"vision", "Vision", "Velmora", "1.0", "Stopped"});
  routes_->SetManifest(R"(device:
  acap-pull-secret: ""
  hash: "h1"
  acap-yaml:
    applications:
      vision:
        service-id: svc-1
        version: "1.0"
        pull-address: ")" + packages_.URL("/pkg/vision_1_0.eap") + R"("
      vexo_edge_poc:
        service-id: svc-0
        version: "2.*"
        pull-address: ")" + packages_.URL("/pkg/vexo.eap") + R"("
)",
                       "\"e1\"");
  Bind();
  auto o = NewReal();
  o->Run(ctx_);

  // First check: the unwanted app goes, the new one is downloaded and uploaded.
  Check(*o);
  auto uploads = apps_->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].filename, "vision_1_0.eap");
  EXPECT_EQ(uploads[0].sha256, fakes::PackageServer::ContentSHA256(2048));
  EXPECT_THAT(Controls(), ElementsAre("action=remove&package=oldapp"));
  EXPECT_FALSE(fs::exists(tmp_.path() + "/sd/velmora/vision_1_0.eap"));  // the download is gone after upload

  // Second: the camera lists the new app stopped, so it is started.
  Check(*o);
  EXPECT_THAT(Controls(), ElementsAre("action=remove&package=oldapp", "action=start&package=vision"));

  // Third: nothing to do.
  Check(*o);
  EXPECT_EQ(apps_->Uploads().size(), 1u);
  EXPECT_EQ(Controls().size(), 2u);
  EXPECT_EQ(packages_.Log().Find("GET", "/pkg/vision_1_0.eap").size(), 1u);
  EXPECT_EQ(broker_->Job(kStartupJob)->Data(), "Ready");
}

}  // namespace
}  // namespace vexo::orchestration
