#include "src/application/orchestration/manifest_manager.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/httplib/network/retry_after.h"
#include "lib/platform/files/files.h"
#include "src/logger/logger.h"
#include "tests/fakes/cloud_double.h"
#include "tests/fakes/manifest_routes.h"
#include "tests/support/rigs/token_source.h"
#include "tests/support/temp_dir.h"

namespace vexo::orchestration {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Two apps: one with settings (its environment comes from them on the newer path),
// one with a rendered environment and no settings.
constexpr const char* kManifest = R"(device:
  acap-pull-secret: "pull-secret-{{ .hostname }}"
  hash: "hash-1"
  acap-yaml:
    applications:
      vision:
        service-id: svc-1
        version: "1.2.*"
        pull-address: "https://registry.example.net/{{ .arch }}/vision.eap"
        restart-on-env-change: true
        environment: ["FROM_TEMPLATE=1"]
        settings:
          global: {LOG: debug}
          channels:
            "1": {FPS: 10}
            "2": {FPS: 10, MODE: day}
      relay:
        service-id: svc-2
        version: "2.0"
        pull-address: "https://registry.example.net/{{ .arch }}/relay.eap"
        environment: ["HOST={{ .hostname }}"]
)";

class ManifestManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(0);
    setenv("ENV", "test", 1);
    flash_ = tmp_.path();
    ASSERT_TRUE(cloud_.Start());
    setenv("SSL_CERT_FILE", cloud_.CAFile().c_str(), 1);
    routes_ = std::make_unique<fakes::ManifestRoutes>(cloud_);
    routes_->SetManifest(kManifest, "\"v1\"");
    tokens_ = std::make_shared<rigs::TokenSource>("access-token", "no certificate");
    claims_.ID = "dev-1";
    claims_.MACAddress = "AC:CC:8E:01:02:03";
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    cloud_.Stop();
  }

  std::unique_ptr<ManifestManager> New(std::vector<std::string> channels = {"c1", "c2"},
                                       std::chrono::nanoseconds failedTextPause = std::chrono::seconds(1800)) {
    ManifestManager::Options o;
    o.FlashLocation = flash_;
    o.FailedTextPause = failedTextPause;
    return std::make_unique<ManifestManager>(cloud_.URL(), tokens_, claims_, std::move(channels), o);
  }
  // One that reads the channel ids from channels at each request.
  std::unique_ptr<ManifestManager> NewReading(ChannelIDSource channels) {
    ManifestManager::Options o;
    o.FlashLocation = flash_;
    return std::make_unique<ManifestManager>(cloud_.URL(), tokens_, claims_, std::move(channels), o);
  }
  std::string CacheFile() const { return flash_ + "/orchestration/app_manifest.yaml"; }
  std::vector<fakes::RecordedRequest> V3Requests() { return cloud_.Log().Find("GET", "/api/v3/devices/dev-1/manifest"); }
  std::vector<fakes::RecordedRequest> V2Requests() { return cloud_.Log().Find("GET", "/api/v2/manifest/dev-1"); }

  support::TempDir tmp_{"vexo-manifest"};
  std::string flash_;
  fakes::CloudDouble cloud_;
  std::unique_ptr<fakes::ManifestRoutes> routes_;
  std::shared_ptr<rigs::TokenSource> tokens_;
  claims::Claims claims_;
};

std::vector<std::string> Names(const manifest::Manifest& m) {
  std::vector<std::string> out;
  for (const auto& a : m.ACAPs) out.push_back(a.Name);
  return out;
}

// A 401 of either API hands the token the check carried back, once per
// refusing answer; other answers hand back nothing.
TEST_F(ManifestManagerTest, ARefusedTokenIsHandedBackOncePerRefusal) {
  struct Case {
    int v3, v2;
    size_t want;
  } cases[] = {{401, 0, 1}, {404, 401, 1}, {503, 0, 0}, {0, 0, 0}};  // 0: the manifest as set
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.v3) + " " + std::to_string(c.v2));
    tokens_->ClearRefusals();
    routes_->SetV3Status(c.v3);
    routes_->SetV2Status(c.v2);
    auto mm = New();
    (void)mm->GetManifest(Context::Background(), "dev-1", true);
    EXPECT_EQ(tokens_->Refusals(), std::vector<std::string>(c.want, "access-token"));
  }
}

TEST_F(ManifestManagerTest, NewerAPIWithETagAndNotModified) {
  auto mm = New();
  auto first = mm->GetManifest(Context::Background(), "dev-1", false);
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_THAT(Names(*first), ElementsAre("relay", "vision"));
  const manifest::App& vision = first->ACAPs[1];
  EXPECT_EQ(vision.ID, "svc-1");
  EXPECT_EQ(vision.Version, "1.2.*");
  EXPECT_EQ(vision.PullAddress, "https://registry.example.net/aarch64/vision.eap");
  EXPECT_TRUE(vision.RestartOnEnvChange);
  // Settings replace the rendered environment on this path.
  EXPECT_THAT(vision.Environment, ElementsAre("FPS=10", "FPS=10", "LOG=debug", "MODE=day"));
  EXPECT_TRUE(first->ACAPs[0].Environment.empty());

  struct stat before {};
  ASSERT_EQ(::stat(CacheFile().c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0666u);
  auto cached = files::ReadFile(CacheFile());
  ASSERT_TRUE(cached);
  EXPECT_THAT(*cached, Not(HasSubstr("pull-secret-")));
  EXPECT_THAT(*cached, HasSubstr("acap-pull-secret: \"\""));
  EXPECT_THAT(*cached, HasSubstr("FROM_TEMPLATE=1"));  // the file keeps the environment as rendered

  auto second = mm->GetManifest(Context::Background(), "dev-1", false);
  ASSERT_TRUE(second) << second.error().What();
  EXPECT_THAT(Names(*second), ElementsAre("relay", "vision"));
  EXPECT_EQ(second->ACAPs[0].Environment, std::vector<std::string>{});

  auto third = mm->GetManifest(Context::Background(), "dev-1", false);
  ASSERT_TRUE(third);

  auto v3 = V3Requests();
  ASSERT_EQ(v3.size(), 3u);
  EXPECT_FALSE(v3[0].header.Has("If-None-Match"));
  EXPECT_EQ(v3[0].header.Get("Authorization"), "Bearer access-token");
  EXPECT_EQ(v3[0].raw_query, "channels=c1%2Cc2");
  EXPECT_EQ(v3[1].header.Get("If-None-Match"), "\"v1\"");
  EXPECT_EQ(v3[1].status, 304);
  // The ETag of the 304 goes out again.
  EXPECT_EQ(v3[2].header.Get("If-None-Match"), "\"v1\"");
  EXPECT_TRUE(V2Requests().empty());

  // The 304s re-rendered the last text without rewriting the cache file.
  struct stat after {};
  ASSERT_EQ(::stat(CacheFile().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  // A changed manifest is rendered and cached again.
  routes_->SetManifest("device:\n  acap-yaml:\n    applications:\n      only: {version: \"3\"}\n", "\"v2\"");
  auto changed = mm->GetManifest(Context::Background(), "dev-1", false);
  ASSERT_TRUE(changed);
  EXPECT_THAT(Names(*changed), ElementsAre("only"));
  EXPECT_THAT(*files::ReadFile(CacheFile()), HasSubstr("only"));
}

// The channel ids are read at each request: ids that come after the manager
// was built (a channel list read late) go out from the next request on, and
// no ids send no "channels" parameter. The ETag of an answer goes back only
// with the same ids: other channels ask for the manifest whole.
TEST_F(ManifestManagerTest, EachRequestNamesTheChannelIdsKnownThen) {
  std::vector<std::string> ids;
  auto mm = NewReading([&ids] { return ids; });
  struct Case {
    std::vector<std::string> ids;
    std::string query;
    bool etag;  // If-None-Match sent
  };
  const Case cases[] = {
      {{}, "", false},
      {{"chA", "chB"}, "channels=chA%2CchB", false},
      {{"chA", "chB"}, "channels=chA%2CchB", true},
      {{"chA"}, "channels=chA", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ids = c.ids;
    auto got = mm->GetManifest(Context::Background(), "dev-1", false);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_THAT(Names(*got), ElementsAre("relay", "vision"));
    ASSERT_FALSE(V3Requests().empty());
    EXPECT_EQ(V3Requests().back().raw_query, c.query);
    EXPECT_EQ(V3Requests().back().header.Has("If-None-Match"), c.etag);
  }
  EXPECT_EQ(V3Requests().size(), std::size(cases));
}

TEST_F(ManifestManagerTest, FallsBackToTheOlderAPI) {
  logger::Capture logs(logger::Level::Debug);
  routes_->SetV3Status(404, "not here");
  auto mm = New({});
  auto first = mm->GetManifest(Context::Background(), "dev-1", false);
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_THAT(Names(*first), ElementsAre("relay", "vision"));
  // The older path keeps the rendered environment.
  EXPECT_THAT(first->ACAPs[1].Environment, ElementsAre("FROM_TEMPLATE=1"));
  EXPECT_THAT(first->ACAPs[0].Environment, ElementsAre("HOST=axis-ACCC8E010203"));
  EXPECT_THAT(logs.Text(), HasSubstr("manifest v2 API failed, falling back to v1"));

  // While the newer API is missing, every check asks the older one: a later
  // change of the manifest arrives although a cloud text is held.
  routes_->SetManifest("device:\n  acap-yaml:\n    applications:\n      only: {version: \"3\"}\n", "");
  auto second = mm->GetManifest(Context::Background(), "dev-1", false);
  ASSERT_TRUE(second) << second.error().What();
  EXPECT_THAT(Names(*second), ElementsAre("only"));

  auto v3 = V3Requests();
  ASSERT_EQ(v3.size(), 2u);
  EXPECT_EQ(v3[0].raw_query, "");  // no channel ids, no parameter
  // One field holds the ETag and the hash: the older path left the manifest's hash.
  EXPECT_EQ(v3[1].header.Get("If-None-Match"), "hash-1");
  auto v2 = V2Requests();
  ASSERT_EQ(v2.size(), 2u);
  EXPECT_EQ(v2[0].raw_query, "skipCache=false");
  EXPECT_EQ(v2[0].header.Get("Authorization"), "Bearer access-token");
  ASSERT_TRUE(v2[0].header.Has("X-Config-Hash"));
  EXPECT_EQ(v2[0].header.Get("X-Config-Hash"), "");
  // The failed newer request cleared it again.
  ASSERT_TRUE(v2[1].header.Has("X-Config-Hash"));
  EXPECT_EQ(v2[1].header.Get("X-Config-Hash"), "");

  // A newer API that fails otherwise (here 502) keeps the device on its last text.
  routes_->SetV3Status(502);
  routes_->SetManifest(kManifest, "");
  auto third = mm->GetManifest(Context::Background(), "dev-1", false);
  ASSERT_TRUE(third);
  EXPECT_THAT(Names(*third), ElementsAre("only"));
  EXPECT_EQ(V2Requests().size(), 2u);
}

TEST_F(ManifestManagerTest, NothingAnywhereFailsTheCheck) {
  routes_->SetV3Status(503);
  routes_->SetV2Status(503, "down");
  auto mm = New();
  auto r = mm->GetManifest(Context::Background(), "dev-1", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to generate manifest: no manifest available from cloud or cache");
  EXPECT_FALSE(fs::exists(CacheFile()));

  tokens_->fail = true;
  auto no_token = mm->GetManifest(Context::Background(), "dev-1", false);
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().What(),
            "failed to generate manifest: unable to generate jwt to pull docker manifest: no certificate");
}

// A busy gateway (429, 503 with a Retry-After) on the newer route: the older
// route is not asked at once, and the check reports the wait it asked for,
// whether or not the cache served in its place, and also when the cloud text
// held from before no longer renders and no cache can serve. Without a
// Retry-After the older route is tried as before.
TEST_F(ManifestManagerTest, ABusyGatewaysRetryAfterIsReportedAndTheOlderRouteNotAskedAtOnce) {
  using namespace std::chrono_literals;
  enum class Held {
    Nothing,
    Manifest,    // a manifest answered and cached
    BrokenText,  // a cloud text that does not render, and no cache
  };
  struct Case {
    int v3;
    std::string v3After;
    int v2;
    std::string v2After;
    Held held;
    size_t v2Requests;
    std::chrono::seconds retryAfter;
  } cases[] = {
      {503, "20", 0, "", Held::Nothing, 0, 20s},
      {429, "20", 0, "", Held::Nothing, 0, 20s},
      {503, "20", 0, "", Held::Manifest, 0, 20s},  // the cached manifest serves, the wait stays
      {503, "20", 0, "", Held::BrokenText, 0, 20s},  // the check fails, the wait stays
      {503, "", 0, "", Held::Nothing, 1, 0s},
      {404, "", 503, "30", Held::Nothing, 1, 30s},
  };
  for (const auto& c : cases) {
    const bool cached = c.held == Held::Manifest;
    SCOPED_TRACE(std::to_string(c.v3) + " " + c.v3After + " / " + std::to_string(c.v2) + " " + c.v2After +
                 (cached ? " cached" : c.held == Held::BrokenText ? " broken text held" : ""));
    cloud_.Log().Clear();
    fs::remove_all(flash_ + "/orchestration");
    auto mm = New();
    if (c.held != Held::Nothing) {
      if (c.held == Held::BrokenText) routes_->SetManifest("{{ fail \"broken\" }}", "\"bad\"");
      routes_->SetV3Status(0);
      routes_->SetV2Status(0);
      EXPECT_EQ(static_cast<bool>(mm->GetManifest(Context::Background(), "dev-1", false)), cached);
      routes_->SetManifest(kManifest, "\"v1\"");
      cloud_.Log().Clear();
    }
    routes_->SetV3Status(c.v3, "busy", c.v3After);
    routes_->SetV2Status(c.v2, "busy", c.v2After);
    // The wait comes with the call's own answer: on the manifest served, or on
    // the error.
    const auto waitOf = [](const errors::Result<WantedApps>& r) {
      return r ? r->RetryAfter : network::LeastWait(r.error());
    };
    auto r = mm->GetManifest(Context::Background(), "dev-1", false);
    EXPECT_EQ(static_cast<bool>(r), cached || (c.v2 == 0 && c.v2Requests > 0));
    EXPECT_EQ(V2Requests().size(), c.v2Requests);
    EXPECT_EQ(waitOf(r), c.retryAfter);
    // The next check that is answered reports no wait.
    routes_->SetV3Status(0);
    auto next = mm->GetManifest(Context::Background(), "dev-1", false);
    ASSERT_TRUE(next);
    EXPECT_EQ(waitOf(next), 0s);
  }
}

TEST_F(ManifestManagerTest, RestartWithTheCloudOutOfReachUsesTheCacheFile) {
  ASSERT_TRUE(New()->GetManifest(Context::Background(), "dev-1", false));
  cloud_.Stop();
  logger::Capture logs(logger::Level::Debug);
  auto mm = New();
  auto r = mm->GetManifest(Context::Background(), "dev-1", false);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_THAT(Names(*r), ElementsAre("relay", "vision"));
  EXPECT_THAT(logs.Text(), HasSubstr("no valid cloud cache, using disk manifest"));
  // On the fallback of the newer path, settings still make the environment.
  EXPECT_THAT(r->ACAPs[1].Environment, ElementsAre("FPS=10", "FPS=10", "LOG=debug", "MODE=day"));
}

TEST_F(ManifestManagerTest, UnreadableCacheFileCountsAsNone) {
  ASSERT_TRUE(New()->GetManifest(Context::Background(), "dev-1", false));
  std::string good = *files::ReadFile(CacheFile());
  cloud_.Stop();
  for (const std::string& bad : {good.substr(0, good.size() / 2) + "\n  - [", std::string("device: [1, 2]\n"),
                                 std::string("")}) {
    ASSERT_TRUE(files::WriteFileAtomic(CacheFile(), bad, 0666));
    logger::Capture logs(logger::Level::Debug);
    auto mm = New();
    EXPECT_THAT(logs.Text(), HasSubstr("failed to initialize manifest cache"));
    auto r = mm->GetManifest(Context::Background(), "dev-1", false);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().What(), HasSubstr("no manifest"));
  }
}

TEST_F(ManifestManagerTest, TextThatDoesNotRender) {
  // With an empty cache the check fails, so no app is removed for want of a manifest.
  routes_->SetManifest("{{ fail \"broken\" }}", "\"bad\"");
  auto fresh = New();
  auto r = fresh->GetManifest(Context::Background(), "dev-1", false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), HasSubstr("no manifest"));

  // With apps in the cache those are wanted.
  routes_->SetManifest(kManifest, "\"v1\"");
  auto mm = New();
  ASSERT_TRUE(mm->GetManifest(Context::Background(), "dev-1", false));
  routes_->SetManifest("{{ fail \"broken\" }}", "\"bad\"");
  auto cached = mm->GetManifest(Context::Background(), "dev-1", false);
  ASSERT_TRUE(cached) << cached.error().What();
  EXPECT_THAT(Names(*cached), ElementsAre("relay", "vision"));
  // And after a 304 the broken text is rendered again and the cache used again.
  auto again = mm->GetManifest(Context::Background(), "dev-1", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(V3Requests().back().status, 304);
}

// A text that fails by a render bound fails the same way at every check: it is
// not rendered again, on a 304 or a 200 that brings it once more, until it
// changes or the pause has passed. The cached apps stay wanted throughout, and
// each check says, in its one warning, that the text is the one that failed.
TEST_F(ManifestManagerTest, ATextThatFailedByABoundRestsUntilItChangesOrThePausePasses) {
  constexpr auto kPause = std::chrono::milliseconds(400);
  auto mm = New({"c1", "c2"}, kPause);
  ASSERT_TRUE(mm->GetManifest(Context::Background(), "dev-1", false));
  const std::string budget = "{{ printf \"%9000000d\" 1 | len }}";  // past the value budget
  const std::string other = "{{ printf \"%9000001d\" 1 | len }}";
  const std::string broken = "{{ fail \"broken\" }}";                // fails, but by no bound
  struct Step {
    const char* name;
    std::string text, etag;
    bool sleepPause;  // the pause passes first
    bool skipped;
  };
  const Step steps[] = {
      {"first failure", budget, "\"b1\"", false, false},
      {"304 of the same text", budget, "\"b1\"", false, true},
      {"the same text anew", budget, "\"b2\"", false, true},
      {"a changed text", other, "\"o1\"", false, false},
      {"its 304", other, "\"o1\"", false, true},
      {"after the pause", other, "\"o1\"", true, false},
      {"and again", other, "\"o1\"", false, true},
      {"a failure by no bound", broken, "\"x1\"", false, false},
      {"rendered at every check", broken, "\"x1\"", false, false},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    routes_->SetManifest(st.text, st.etag);
    if (st.sleepPause) std::this_thread::sleep_for(kPause);
    logger::Capture logs(logger::Level::Debug);
    auto r = mm->GetManifest(Context::Background(), "dev-1", false);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_THAT(Names(*r), ElementsAre("relay", "vision"));
    int warnings = 0, skips = 0;
    for (const auto& line : logs.Lines()) {
      if (line.find("failed to generate edge manifest") != std::string::npos) ++warnings;
      if (line.find("is the one that failed to render") != std::string::npos) ++skips;
    }
    EXPECT_EQ(warnings, 1) << logs.Text();
    EXPECT_EQ(skips, st.skipped ? 1 : 0) << logs.Text();
    // The cause stays named either way.
    EXPECT_THAT(logs.Text(), HasSubstr(st.text == broken ? "broken" : "value budget of 8 MiB exceeded"));
  }
}

TEST_F(ManifestManagerTest, AppsWithUnusableNamesAreLeftOut) {
  routes_->SetManifest(
      "device:\n  acap-yaml:\n    applications:\n      \"..\": {version: \"1\"}\n      \"a/b\": {version: \"1\"}\n"
      "      \"nul\\0x\": {version: \"1\"}\n      good: {version: \"1\"}\n",
      "\"n\"");
  logger::Capture logs(logger::Level::Debug);
  auto r = New()->GetManifest(Context::Background(), "dev-1", false);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_THAT(Names(*r), ElementsAre("good"));
  EXPECT_THAT(logs.Text(), HasSubstr("skipping app with an unusable name"));
}

TEST_F(ManifestManagerTest, AValidManifestWithoutAppsWantsNone) {
  auto mm = New();
  ASSERT_TRUE(mm->GetManifest(Context::Background(), "dev-1", false));
  // The cloud takes every app away: nothing is wanted, although the cache held apps.
  routes_->SetManifest("device:\n  hash: \"h-empty\"\n  acap-yaml:\n    applications: {}\n", "\"v2\"");
  auto r = mm->GetManifest(Context::Background(), "dev-1", false);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(r->ACAPs.empty());
  EXPECT_THAT(*files::ReadFile(CacheFile()), HasSubstr("h-empty"));
}

// A manifest listing n apps.
std::string ManifestOf(int n) {
  std::string text = "device:\n  hash: \"many\"\n  acap-yaml:\n    applications:\n";
  for (int i = 0; i < n; ++i) text += "      app" + std::to_string(i) + ": {version: \"1\"}\n";
  return text;
}

TEST_F(ManifestManagerTest, AManifestListingTooManyAppsIsRefusedWhole) {
  // At the limit: taken.
  routes_->SetManifest(ManifestOf(static_cast<int>(kMaxManifestApps)), "\"full\"");
  auto full = New()->GetManifest(Context::Background(), "dev-1", false);
  ASSERT_TRUE(full) << full.error().What();
  EXPECT_EQ(full->ACAPs.size(), kMaxManifestApps);

  // One more, with nothing cached: the check fails and names the limit.
  fs::remove_all(flash_ + "/orchestration");
  routes_->SetManifest(ManifestOf(static_cast<int>(kMaxManifestApps) + 1), "\"over\"");
  {
    logger::Capture logs(logger::Level::Debug);
    auto r = New()->GetManifest(Context::Background(), "dev-1", false);
    ASSERT_FALSE(r);
    EXPECT_THAT(logs.Text(), HasSubstr("manifest lists 1001 apps, more than the 1000 a device takes"));
    EXPECT_FALSE(fs::exists(CacheFile()));
  }

  // With apps cached, those stay wanted and the cache file keeps them.
  routes_->SetManifest(kManifest, "\"v1\"");
  auto mm = New();
  ASSERT_TRUE(mm->GetManifest(Context::Background(), "dev-1", false));
  const std::string cached = *files::ReadFile(CacheFile());
  routes_->SetManifest(ManifestOf(static_cast<int>(kMaxManifestApps) + 1), "\"over\"");
  auto r = mm->GetManifest(Context::Background(), "dev-1", false);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_THAT(Names(*r), ElementsAre("relay", "vision"));
  EXPECT_EQ(*files::ReadFile(CacheFile()), cached);
}

TEST(SettingsConversion, GlobalAndChannelEntriesSorted) {
  YAML::Node s = YAML::Load("global: {LOG: debug}\nchannels: {'1': {FPS: 10}, '2': {FPS: 10, MODE: day}}");
  EXPECT_THAT(convertGlobalSettingsToEnvVars("a", s), ElementsAre("FPS=10", "FPS=10", "LOG=debug", "MODE=day"));
  EXPECT_TRUE(convertGlobalSettingsToEnvVars("a", YAML::Node()).empty());
  EXPECT_TRUE(convertGlobalSettingsToEnvVars("a", YAML::Load("{}")).empty());
  EXPECT_THAT(convertGlobalSettingsToEnvVars("a", YAML::Load("global: {EMPTY: , B: 'x=y'}\nother: 1")),
              ElementsAre("B=x=y", "EMPTY="));

  logger::Capture logs(logger::Level::Debug);
  for (const char* bad : {"[1, 2]", "global: [1]", "global: {A: {nested: 1}}", "channels: {'1': [x]}", "just text"}) {
    EXPECT_TRUE(convertGlobalSettingsToEnvVars("app1", YAML::Load(bad)).empty()) << bad;
  }
  EXPECT_THAT(logs.Text(), HasSubstr("failed to decode app settings"));
  EXPECT_THAT(logs.Text(), HasSubstr("\"app\": \"app1\""));
}

}  // namespace
}  // namespace vexo::orchestration
