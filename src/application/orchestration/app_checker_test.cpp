#include "src/application/orchestration/app_checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "lib/camlib/digest/digest.h"
#include "lib/platform/files/files.h"
#include "src/logger/logger.h"

namespace vexo::orchestration {
namespace {

using manifest::App;
using manifest::InstallationAction;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// The camera's application manager in memory: apps by name, every call recorded
// as "Op name".
class FakePM : public Packages {
 public:
  struct Installed {
    std::string version, status, vendor;
  };
  std::map<std::string, Installed> apps;  // listed in name order
  // pull address -> what a load installs
  std::map<std::string, std::pair<std::string, std::string>> packages;  // address -> {name, version}
  std::map<std::string, std::string> downloaded;  // file -> pull address
  std::set<std::string> failLoad;
  std::set<std::string> failStart;
  bool failList = false;
  std::vector<std::string> ops;
  std::string newVendor = "Velmora";
  // Runs at every download (to look at the job's text meanwhile).
  std::function<void()> onDownload;

  // Whether each listing's context had ended, in order.
  std::vector<bool> listedDone;

  errors::Result<acap::Package> DownloadFile(const Context&, const App& app) override {
    ops.push_back("Download " + app.Name);
    if (onDownload) onDownload();
    const std::string path = "/card/velmora/" + app.Name + ".eap";
    downloaded[path] = app.PullAddress;
    return acap::Package{path, 1};
  }
  errors::Result<std::vector<App>> ListApps(const Context& ctx) override {
    listedDone.push_back(ctx.Done());
    if (failList) return errors::Fail(errors::Error::New("camera answered 503"));
    std::vector<App> out;
    for (const auto& [name, a] : apps) {
      App x;
      x.Name = name;
      x.Version = a.version;
      x.Status = a.status;
      x.Vendor = a.vendor;
      out.push_back(x);
    }
    return out;
  }
  errors::Result<void> LoadLocally(const Context&, const acap::Package& package) override {
    // Only a file the download made is installed.
    auto p = packages.at(downloaded.at(package.Path));
    downloaded.erase(package.Path);
    ops.push_back("Load " + p.first);
    if (failLoad.count(p.first)) return errors::Fail(errors::Error::New("upload refused"));
    apps[p.first] = {p.second, "stopped", newVendor};
    return errors::Ok();
  }
  errors::Result<void> Remove(const Context&, const std::string& name) override {
    ops.push_back("Remove " + name);
    apps.erase(name);
    return errors::Ok();
  }
  errors::Result<void> Start(const Context&, const std::string& name) override {
    ops.push_back("Start " + name);
    if (failStart.count(name)) return errors::Fail(errors::Error::New("start refused"));
    apps[name].status = "Running";
    return errors::Ok();
  }
  errors::Result<void> Stop(const Context&, const std::string& name) override {
    ops.push_back("Stop " + name);
    apps[name].status = "stopped";
    return errors::Ok();
  }
};

App wantedApp(std::string name, std::string version, bool native = false, std::vector<std::string> env = {}) {
  App a;
  a.Name = name;
  a.Version = std::move(version);
  a.PullAddress = "https://packages.test/" + name + ".eap";
  a.RestartOnEnvChange = native;
  a.Environment = std::move(env);
  return a;
}

class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("orch-checker-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    pm = std::make_shared<FakePM>();
  }
  void TearDown() override { fs::remove_all(dir); }
  std::unique_ptr<AppChecker> checker() { return newAppChecker(pm, dir.string()); }
  void offer(const App& a) { pm->packages[a.PullAddress] = {a.Name, a.Version}; }

  fs::path dir;
  std::shared_ptr<FakePM> pm;
};

TEST(VersionRule, Table) {
  struct Case {
    const char *wanted, *installed;
    InstallationAction want;
  } cases[] = {
      {"1.2.3", "1.2.3", InstallationAction::None},  {"1.2.*", "1.2.9", InstallationAction::None},
      {"*", "4", InstallationAction::None},          {"1.2.3", "1.2.4", InstallationAction::Update},
      {"1.2", "1.2.0", InstallationAction::Update},  {"1.*", "1.2.3", InstallationAction::Update},
      {"01.2", "1.2", InstallationAction::Update},   {"1.0", "2.0", InstallationAction::Update},
      {"", "", InstallationAction::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(determineActionFromVersion(c.wanted, c.installed), c.want) << c.wanted << " vs " << c.installed;
  }
}

// Our own apps are restart-checked whatever their name; of the camera maker's,
// only those on the list; nobody else's.
TEST(RestartRule, ByVendorAndName) {
  struct Case {
    const char *vendor, *name;
    bool restart;
  } cases[] = {
      {"Velmora", "svc", true},
      {"VELMORA", "anything", true},
      {"Tarvell Systems A/S", "svc", true},
      {"Axis Communications", "ObjectAnalytics", true},
      {"axis communications", "objectanalytics", true},
      {"Axis Communications", "other", false},
      {"Velmora Labs", "svc", false},
      {"Other", "objectanalytics", false},
      {"", "svc", false},
  };
  for (const auto& c : cases) {
    App a;
    a.Vendor = c.vendor;
    a.Name = c.name;
    EXPECT_EQ(shouldRestartApp(a), c.restart) << c.vendor << " / " << c.name;
  }
}

TEST_F(CheckerTest, MixedListRemovesStartsInstallsAndStartsNewAppNextCheck) {
  pm->apps = {
      {"Axisy", {"1", "Running", "Axis"}},                       // not the allowed vendor: removed
      {"MyApp", {"1", "Running", "Velmora"}},                    // differs from myapp by case: removed
      {"camtool", {"3", "Running", "AXIS Communications"}},      // allowed vendor: kept
      {"svc", {"2.0", "Stopped", "velmora"}},                    // wanted, same version, stopped: started
      {"vexo_edge_poc", {"9", "Running", "Velmora"}},            // the agent itself: kept
  };
  App svc = wantedApp("svc", "2.*");
  App myapp = wantedApp("myapp", "1.0");
  App vendored = wantedApp("vendored", "1.0");
  vendored.PullAddress = "https://x.test/Not-Vendoring-ACAP/vendored.eap";
  offer(myapp);
  auto job = std::make_shared<jobmonitor::Job>("Startup Procedure", false);
  job->SetData("Ready");
  auto c = checker();
  ASSERT_TRUE(c->Check(Context::Background(), {myapp, svc, vendored}, job));
  EXPECT_THAT(pm->ops, ElementsAre("Remove Axisy", "Remove MyApp", "Start svc", "Download myapp", "Load myapp"));
  EXPECT_EQ(job->Data(), "Ready");

  pm->ops.clear();
  ASSERT_TRUE(c->Check(Context::Background(), {myapp, svc, vendored}, job));
  EXPECT_THAT(pm->ops, ElementsAre("Start myapp"));

  pm->ops.clear();
  ASSERT_TRUE(c->Check(Context::Background(), {myapp, svc, vendored}, job));
  EXPECT_TRUE(pm->ops.empty());

  // An empty manifest removes all but the agent and the allowed vendor's apps.
  pm->ops.clear();
  ASSERT_TRUE(c->Check(Context::Background(), {}, job));
  EXPECT_THAT(pm->ops, ElementsAre("Remove myapp", "Remove svc"));
}

// Each check runs on the context it is given, not on the first check's: a
// check whose pass has ended lists with an ended context, and the next one
// with a live one again.
TEST_F(CheckerTest, EachCheckRunsOnItsOwnContext) {
  auto c = checker();
  ASSERT_TRUE(c->Check(Context::Background(), {}, nullptr));
  auto [ended, cancel] = context::WithCancel(Context::Background());
  cancel();
  (void)c->Check(ended, {}, nullptr);
  ASSERT_TRUE(c->Check(Context::Background(), {}, nullptr));
  EXPECT_THAT(pm->listedDone, ElementsAre(false, true, false));
}

TEST_F(CheckerTest, PendingOwnUpdateGoesAloneThreeTimesThenLast) {
  pm->apps = {{"vexo_edge_poc", {"1.0", "Running", "Velmora"}}};
  App self = wantedApp("vexo_edge_poc", "2.0");
  App a = wantedApp("a", "1"), b = wantedApp("b", "1");
  offer(self);
  offer(a);
  offer(b);
  pm->failLoad = {"vexo_edge_poc"};
  auto c = checker();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    pm->ops.clear();
    auto r = c->Check(Context::Background(), {a, b, self}, nullptr);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(),
                HasSubstr("installation failed for vexo_edge_poc: [load] Failed to load service "
                          "https://packages.test/vexo_edge_poc.eap: upload refused"));
    EXPECT_THAT(pm->ops, ElementsAre("Download vexo_edge_poc", "Load vexo_edge_poc")) << attempt;
    EXPECT_EQ(c->SelfUpdateAttempts(), attempt);
  }
  pm->ops.clear();
  ASSERT_FALSE(c->Check(Context::Background(), {a, b, self}, nullptr));
  EXPECT_THAT(pm->ops, ElementsAre("Download a", "Load a", "Download b", "Load b", "Download vexo_edge_poc",
                                   "Load vexo_edge_poc"));
  EXPECT_EQ(c->SelfUpdateAttempts(), 3);

  // Once the own update is not pending the count starts again.
  pm->ops.clear();
  ASSERT_TRUE(c->Check(Context::Background(), {a, b}, nullptr));
  EXPECT_EQ(c->SelfUpdateAttempts(), 0);
}

TEST_F(CheckerTest, IsolatedOwnUpdateStillRestartChecksPeersWithNothingToDo) {
  // "zeta" sorts after the agent, so the agent's entry is moved last to come after it.
  pm->apps = {{"vexo_edge_poc", {"1.0", "Running", "Velmora"}}, {"zeta", {"1", "Stopped", "Velmora"}}};
  App self = wantedApp("vexo_edge_poc", "2.0");
  App newapp = wantedApp("newapp", "1");
  offer(self);
  offer(newapp);
  logger::Capture logs(logger::Level::Debug);
  ASSERT_TRUE(checker()->Check(Context::Background(), {newapp, self, wantedApp("zeta", "1")}, nullptr));
  EXPECT_THAT(pm->ops, ElementsAre("Start zeta", "Download vexo_edge_poc", "Load vexo_edge_poc"));
  EXPECT_THAT(logs.Text(), HasSubstr("VexO update pending; deferring peer installs until after VexO restarts\t"
                                     "{\"deferred_installs\": [\"newapp\"], \"attempt\": 1}"));
}

TEST_F(CheckerTest, AFailedListingChangesNothing) {
  pm->apps = {{"oldapp", {"1", "Stopped", "Velmora"}}};
  pm->failList = true;
  App myapp = wantedApp("myapp", "1.0");
  offer(myapp);
  auto job = std::make_shared<jobmonitor::Job>("Startup Procedure", false);
  job->SetData("Checking for Updates");
  auto r = checker()->Check(Context::Background(), {myapp}, job);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "camera answered 503");
  EXPECT_TRUE(pm->ops.empty());
  EXPECT_EQ(job->Data(), "Checking for Updates");
}

TEST_F(CheckerTest, JobReadsInstallingAppsOnlyWhileSomethingIsInstalled) {
  pm->apps = {{"svc", {"1", "Stopped", "Velmora"}}};
  App myapp = wantedApp("myapp", "1.0");
  App svc = wantedApp("svc", "1");
  offer(myapp);
  auto job = std::make_shared<jobmonitor::Job>("Startup Procedure", false);
  job->SetData("Checking for Updates");
  std::vector<std::string> seen;
  pm->onDownload = [&] { seen.push_back(job->Data()); };
  auto c = checker();
  ASSERT_TRUE(c->Check(Context::Background(), {myapp, svc}, job));
  EXPECT_THAT(seen, ElementsAre("Installing Apps"));
  EXPECT_EQ(job->Data(), "Checking for Updates");

  // Nothing to install: only starts, and the text is never changed.
  job->SetData("Ready");
  pm->ops.clear();
  ASSERT_TRUE(c->Check(Context::Background(), {myapp, svc}, job));
  EXPECT_THAT(pm->ops, ElementsAre("Start myapp"));
  EXPECT_EQ(job->Data(), "Ready");
}

TEST_F(CheckerTest, NotVendoredAppIsNeverLoadedButKeepsItsEnvironmentAndStarts) {
  // Listed at another version than the wanted one; the marker in mixed case.
  pm->apps = {{"vendored", {"1.0", "Running", "Velmora"}}};
  App vendored = wantedApp("vendored", "2.0", true, {"MODE=day"});
  vendored.PullAddress = "https://x.test/Not-Vendoring-ACAP/vendored.eap";
  offer(vendored);
  ASSERT_TRUE(checker()->Check(Context::Background(), {vendored}, nullptr));
  // No download or upload; the native action writes the wanted version's
  // environment and starts the app with it.
  EXPECT_THAT(pm->ops, ElementsAre("Start vendored"));
  EXPECT_EQ(*files::ReadFile((dir / "orchestration/env/vendored.env").string()), "K3K_VERSION=2.0\nMODE=day\n");
  EXPECT_EQ(pm->apps["vendored"].version, "1.0");
}

TEST_F(CheckerTest, NativeAppWhoseStartIsRefusedIsStartedAgainNextCheck) {
  // Running with an environment it was never started with: a start is due.
  pm->apps = {{"nat", {"1.0", "Running", "Velmora"}}};
  App nat = wantedApp("nat", "1.0", true, {"MODE=night"});
  const auto hashPath = dir / "orchestration/lasthash/nat.hash";
  pm->failStart = {"nat"};
  auto c = checker();
  auto r = c->Check(Context::Background(), {nat}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("[nativeAppAction.restart] Failed to restart ACAP[nat] error: start refused"));
  EXPECT_FALSE(fs::exists(hashPath));

  // The camera takes the start now: tried again, and only then remembered.
  pm->failStart.clear();
  pm->ops.clear();
  ASSERT_TRUE(c->Check(Context::Background(), {nat}, nullptr));
  EXPECT_THAT(pm->ops, ElementsAre("Start nat"));
  EXPECT_EQ(*files::ReadFile(hashPath.string()), digest::MD5Hex(EnvironmentText(nat)));
  pm->ops.clear();
  ASSERT_TRUE(c->Check(Context::Background(), {nat}, nullptr));
  EXPECT_TRUE(pm->ops.empty());
}

TEST_F(CheckerTest, ManyFailingAppsGiveOneLineAndACountPerCheck) {
  std::vector<App> wanted;
  for (int i = 0; i < 50; ++i) {
    App a = wantedApp("app" + std::to_string(i), "1");
    offer(a);
    pm->failLoad.insert(a.Name);
    wanted.push_back(a);
  }
  auto c = checker();
  for (int check = 0; check < 2; ++check) {
    logger::Capture logs(logger::Level::Debug);
    auto r = c->Check(Context::Background(), wanted, nullptr);
    ASSERT_FALSE(r);
    // The check's error still names every app.
    for (const auto& a : wanted) EXPECT_THAT(r.error().Text(), HasSubstr("installation failed for " + a.Name + ":"));
    std::vector<std::string> lines;
    for (const auto& l : logs.Lines()) {
      if (l.find("app installation failed") != std::string::npos) lines.push_back(l);
    }
    ASSERT_EQ(lines.size(), check == 0 ? 2u : 1u) << logs.Text();
    EXPECT_THAT(lines.back(), HasSubstr("\"repeated\": " + std::string(check == 0 ? "49" : "50")));
  }
}

TEST_F(CheckerTest, FailedUpdateOfVelmoraAppStillGetsRestartCheck) {
  pm->apps = {{"svc", {"1", "Stopped", "Velmora"}}, {"ObjectAnalytics", {"1", "Stopped", "Axis Communications"}},
              {"other", {"1", "Stopped", "Axis Communications"}}};
  App svc = wantedApp("svc", "2");
  offer(svc);
  pm->failLoad = {"svc"};
  auto r = checker()->Check(Context::Background(), {svc, wantedApp("ObjectAnalytics", "1"), wantedApp("other", "1")}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_THAT(pm->ops, ElementsAre("Start ObjectAnalytics", "Download svc", "Load svc", "Start svc"));
}

TEST_F(CheckerTest, NativeAppEnvironmentFileHashAndNoRepeat) {
  pm->apps = {{"nat", {"1.0", "Running", "Velmora"}}};
  App nat = wantedApp("nat", "1.0", true, {"B=2", "A=1", "lower=x"});
  const std::string text = "A=1\nB=2\nK3K_VERSION=1.0\nlower=x\n";
  EXPECT_EQ(EnvironmentText(nat), text);
  auto c = checker();
  ASSERT_TRUE(c->Check(Context::Background(), {nat}, nullptr));
  EXPECT_THAT(pm->ops, ElementsAre("Start nat"));
  auto envPath = dir / "orchestration/env/nat.env";
  auto hashPath = dir / "orchestration/lasthash/nat.hash";
  EXPECT_EQ(*files::ReadFile(envPath.string()), text);
  EXPECT_EQ(*files::ReadFile(hashPath.string()), digest::MD5Hex(text));
  auto mtime = fs::last_write_time(envPath);

  pm->ops.clear();
  ASSERT_TRUE(c->Check(Context::Background(), {nat}, nullptr));
  EXPECT_TRUE(pm->ops.empty());
  EXPECT_EQ(fs::last_write_time(envPath), mtime);

  // A restarted agent reads the files back and leaves the app alone.
  ASSERT_TRUE(checker()->Check(Context::Background(), {nat}, nullptr));
  EXPECT_TRUE(pm->ops.empty());

  // A stopped app with a current hash is started again; the hash stays.
  pm->apps["nat"].status = "Stopped";
  ASSERT_TRUE(c->Check(Context::Background(), {nat}, nullptr));
  EXPECT_THAT(pm->ops, ElementsAre("Start nat"));

  // A hash file with a trailing newline never matches: started and rewritten.
  ASSERT_TRUE(files::WriteFileAtomic(hashPath.string(), digest::MD5Hex(text) + "\n", 0666));
  pm->ops.clear();
  ASSERT_TRUE(checker()->Check(Context::Background(), {nat}, nullptr));
  EXPECT_THAT(pm->ops, ElementsAre("Start nat"));
  EXPECT_EQ(*files::ReadFile(hashPath.string()), digest::MD5Hex(text));

  // A new version changes the text: the update stops, loads and starts the app.
  App nat2 = nat;
  nat2.Version = "1.1";
  offer(nat2);
  pm->ops.clear();
  ASSERT_TRUE(c->Check(Context::Background(), {nat2}, nullptr));
  EXPECT_THAT(pm->ops, ElementsAre("Download nat", "Stop nat", "Load nat", "Start nat"));
  EXPECT_EQ(*files::ReadFile(envPath.string()), "A=1\nB=2\nK3K_VERSION=1.1\nlower=x\n");
}

}  // namespace
}  // namespace vexo::orchestration
