// The real agent keeping the camera's apps as the cloud manifest wants them: once
// online it installs the manifest's apps from the package server, starts them in
// the following check and hands the native app its environment file; started
// again with nothing changed in the cloud, it installs and starts nothing.
// Packages go onto the SD card only: each test runs in a mount namespace of its
// own (root only; skipped elsewhere) with a folder mounted as the card on the
// agent's DISK_LOCATION.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/infrastructure/utils/file_checks.h"
#include "tests/e2e/agent_env.h"
#include "tests/e2e/card_mount.h"
#include "tests/e2e/process.h"
#include "tests/fakes/camera_apps.h"
#include "tests/fakes/framed_package_server.h"
#include "tests/fakes/manifest_routes.h"
#include "tests/fakes/onboarding/onboarding_doubles.h"
#include "tests/fakes/package_server.h"
#include "tests/fakes/video_manager_double.h"
#include "tests/support/loopback.h"

namespace vexo::e2e {
namespace {

namespace fs = std::filesystem;

fakes::PackageServer::Package Sized(uint64_t size) {
  fakes::PackageServer::Package p;
  p.size = size;
  return p;
}
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kBinary = VEXO_BINARY;
const std::string kInitialPassword = "e2e-initial-root-pw";
const std::string kOnline = "INFO\tdevice is online\n";
// Logged (debug) after every check that succeeded.
const std::string kCheckSucceeded = "Orchestrator\tresetting backoff";
constexpr auto kAppsLimit = 30s;
constexpr auto kShutdownLimit = 15s;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class Orchestration : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateMountNamespace()) GTEST_SKIP() << "no mount namespace of the test's own here (needs root)";
    fakes::OnboardingDoubles::Options o;
    o.initial_password = kInitialPassword;
    doubles_ = std::make_unique<fakes::OnboardingDoubles>(o);
    ASSERT_TRUE(doubles_->Start());
    // The camera's application API (the doubles' own, listing the apps below)
    // and the cloud's manifest routes.
    apps_ = &doubles_->Apps();
    routes_ = std::make_unique<fakes::ManifestRoutes>(doubles_->Cloud());
    ASSERT_TRUE(packages_.Start());
    ASSERT_TRUE(vm_.Start());
    packages_.Add("/pkg/vision-1.0.eap", Sized(4096));
    packages_.Add("/pkg/relay-2.0.eap", Sized(8192));
    apps_->SetApps({{"vexo_edge_poc", "VexO", "Velmora", "1.4.0", "Running"},
                    {"oldapp", "Old", "Velmora", "0.9", "Running"},
                    {"vmd", "Motion", "Axis Communications", "4.2", "Running"}});
    apps_->InstallOnUpload("vision-1.0.eap", {"vision", "Vision", "Velmora", "1.0", "Stopped"});
    apps_->InstallOnUpload("relay-2.0.eap", {"relay", "Relay", "Velmora", "2.0", "Stopped"});
    manifest_ = R"(device:
  acap-pull-secret: ""
  hash: "h-1"
  acap-yaml:
    applications:
      vision:
        service-id: svc-vision
        version: "1.0"
        pull-address: ")" + packages_.URL("/pkg/vision-1.0.eap") +
                             R"("
      relay:
        service-id: svc-relay
        version: "2.0"
        pull-address: ")" + packages_.URL("/pkg/relay-2.0.eap") +
                             R"("
        restart-on-env-change: true
        settings:
          global: {MODE: day}
)";
    routes_->SetManifest(manifest_, "\"m-1\"");
    fs::create_directories(wd_ / "localdata");
    fs::create_directories(wd_ / "flash");
    fs::create_directories(wd_ / "sd");
    fs::create_directories(wd_ / "card");
    card_ = std::make_unique<CardMount>(wd_ / "card", wd_ / "sd");
    ASSERT_TRUE(card_->In());
  }
  void TearDown() override {
    if (!doubles_) return;  // skipped
    packages_.Stop();
    doubles_->Stop();
    card_.reset();
  }

  std::map<std::string, std::string> Env() const {
    auto env = AgentEnv(*doubles_, wd_.path(), 0, kInitialPassword);
    env.merge(VideoManagerAt(vm_));
    env["ENV"] = "test";
    // A check every second; the package server is plain loopback http.
    env["ORCHESTRATOR_FREQUENCY"] = "1";
    env["ALLOW_INSECURE_PULL_ADDRESS"] = "true";
    for (const auto& [k, v] : extraEnv_) env[k] = v;
    return env;
  }
  std::unique_ptr<Child> Start() {
    return std::make_unique<Child>(kBinary, std::vector<std::string>{"server"}, Env(), wd_.path());
  }

  bool AllRunning(const std::vector<std::string>& names) {
    auto listed = apps_->Apps();
    for (const auto& n : names) {
      auto it = std::find_if(listed.begin(), listed.end(), [&](const auto& a) { return a.Name == n; });
      if (it == listed.end() || it->Status != "Running") return false;
    }
    return true;
  }
  // The camera's control calls so far, Digest probes left out.
  std::vector<std::string> Controls() {
    std::vector<std::string> out;
    for (const auto& r : doubles_->Camera().Log().Find("GET", "/axis-cgi/applications/control.cgi")) {
      if (r.status != 401) out.push_back(r.raw_query);
    }
    return out;
  }
  size_t PackageGets() {
    return packages_.Log().Find("GET", "/pkg/vision-1.0.eap").size() +
           packages_.Log().Find("GET", "/pkg/relay-2.0.eap").size();
  }

  TempDir wd_;
  std::string manifest_;  // the valid manifest the cloud serves
  std::unique_ptr<fakes::OnboardingDoubles> doubles_;
  fakes::CameraApps* apps_ = nullptr;
  std::unique_ptr<fakes::ManifestRoutes> routes_;
  fakes::PackageServer packages_;
  std::unique_ptr<CardMount> card_;  // the card on the agent's DISK_LOCATION, "sd"
  std::map<std::string, std::string> extraEnv_;  // a test's own settings on top
  fakes::VideoManagerDouble vm_;  // the health job's probe, on a port of its own
};

TEST_F(Orchestration, InstallsTheManifestsAppsOnceAndNothingAgainAfterARestart) {
  auto agent = Start();
  ASSERT_TRUE(agent->WaitForOutput(kOnline, kOnlineLimit)) << agent->Out() << agent->Err();
  ASSERT_TRUE(WaitUntil([&] { return AllRunning({"vision", "relay"}); }, kAppsLimit)) << agent->Out();
  // One more successful check after both run: it must leave them alone.
  const size_t checks = Count(agent->Out(), kCheckSucceeded);
  ASSERT_TRUE(WaitUntil([&] { return Count(agent->Out(), kCheckSucceeded) > checks; }, kAppsLimit)) << agent->Out();
  agent->Signal(SIGTERM);
  ProcessResult first = agent->Wait(kShutdownLimit);
  ASSERT_EQ(first.status, 0) << first.out;

  // Each package fetched and uploaded once; the unwanted app removed, the other
  // vendor's kept; each new app started once.
  auto uploads = apps_->Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  for (const auto& u : uploads) {
    EXPECT_TRUE(u.complete);
    EXPECT_EQ(u.sha256, fakes::PackageServer::ContentSHA256(u.filename == "vision-1.0.eap" ? 4096 : 8192));
  }
  EXPECT_EQ(PackageGets(), 2u);
  auto controls = Controls();
  EXPECT_THAT(controls, ::testing::UnorderedElementsAre("action=remove&package=oldapp", "action=start&package=vision",
                                                        "action=start&package=relay"));
  EXPECT_TRUE(controls.size() == 3 && controls[0] == "action=remove&package=oldapp") << first.out;
  auto listed = apps_->Apps();
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const auto& a) { return a.Name == "vmd"; }));
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const auto& a) { return a.Name == "vexo_edge_poc"; }));
  EXPECT_THAT(first.out, HasSubstr("INFO\tinstalling app\t{\"name\": \"vision\", \"version\": \"1.0\"}"));
  EXPECT_THAT(first.out, HasSubstr("INFO\tremoving app\t{\"name\": \"oldapp\"}"));

  // The native app's environment, and the hash of the one it was started with.
  const fs::path env = wd_ / "flash/orchestration/env/relay.env";
  EXPECT_EQ(ReadAll(env), "K3K_VERSION=2.0\nMODE=day\n");
  struct stat st {};
  ASSERT_EQ(::stat(env.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(ReadAll(wd_ / "flash/orchestration/lasthash/relay.hash"),
            "5a828243ed2894f28d59201b8c050598");

  // A restart with the same manifest: two successful checks change nothing.
  agent = Start();
  ASSERT_TRUE(agent->WaitForOutput(kOnline, kOnlineLimit)) << agent->Out() << agent->Err();
  ASSERT_TRUE(WaitUntil([&] { return Count(agent->Out(), kCheckSucceeded) >= 2; }, kAppsLimit)) << agent->Out();
  agent->Signal(SIGTERM);
  ProcessResult second = agent->Wait(kShutdownLimit);
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(apps_->Uploads().size(), 2u);
  EXPECT_EQ(PackageGets(), 2u);
  EXPECT_EQ(Controls(), controls) << second.out;
  EXPECT_THAT(second.out, Not(HasSubstr("installing app")));
  EXPECT_THAT(second.out, Not(HasSubstr("restarting native app")));
}

// A manifest template that would run for ever is stopped by the render's limits:
// the check fails naming the limit, the following checks fetch the manifest again,
// the corrected one is installed, and nothing holds up the stop.
TEST_F(Orchestration, AnEndlessManifestTemplateFailsItsCheckAndLaterChecksFetchAgain) {
  const std::string v3 = "/api/v3/devices/" + fakes::OnboardingDoubles::Options().device_id + "/manifest";
  routes_->SetManifest("{{range until 100000}}{{range until 100000}}{{end}}{{end}}", "\"m-endless\"");
  auto agent = Start();
  ASSERT_TRUE(agent->WaitForOutput(kOnline, kOnlineLimit)) << agent->Out() << agent->Err();
  // The first check comes a second after start, and the render stops within its
  // 5 s deadline (the step budget usually ends it sooner; on a loaded machine the
  // deadline may come first).
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::string out = agent->Out();
        return out.find("template: step budget of 1000000 exceeded") != std::string::npos ||
               out.find("template: render deadline of 5s exceeded") != std::string::npos;
      },
      30s))
      << agent->Out();
  ASSERT_TRUE(agent->WaitForOutput("failed to check and update apps, will retry", 10s)) << agent->Out();
  const size_t fetched = doubles_->Cloud().Log().Count("GET", v3);
  EXPECT_GE(fetched, 1u);
  EXPECT_TRUE(doubles_->Cloud().Log().WaitFor("GET", v3, fetched + 1, 60s)) << agent->Out();

  routes_->SetManifest(manifest_, "\"m-1\"");
  EXPECT_TRUE(WaitUntil([&] { return AllRunning({"vision", "relay"}); }, 90s)) << agent->Out();
  agent->Signal(SIGTERM);
  ProcessResult r = agent->Wait(kShutdownLimit);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("Recovered:")));
}

// The agent's CPU time so far (user and system), from /proc.
std::chrono::milliseconds CPUTime(pid_t pid) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// A manifest that always runs out of render time (300 RSA-4096 keys) is
// rendered once: the checks after it, on a 304 or a fresh answer, say it is the
// text that failed and go on with the cached apps, without spending a core on
// it; a changed text is taken at the next check.
TEST_F(Orchestration, ATemplateThatRunsOutOfTimeIsRenderedOnceAndTheCachedAppsStay) {
  auto agent = Start();
  ASSERT_TRUE(agent->WaitForOutput(kOnline, kOnlineLimit)) << agent->Out() << agent->Err();
  ASSERT_TRUE(WaitUntil([&] { return AllRunning({"vision", "relay"}); }, 90s)) << agent->Out();
  const std::string keys = "{{range until 300}}{{genPrivateKey \"rsa\"}}{{end}}";
  routes_->SetManifest(keys, "\"m-keys\"");
  const std::string skipped = "is the one that failed to render";
  ASSERT_TRUE(WaitUntil([&] { return Count(agent->Out(), skipped) >= 1; }, 60s)) << agent->Out();
  // Checks every second for a while, the text unchanged (answered 304), then
  // served afresh under another ETag: no render.
  const auto cpu0 = CPUTime(agent->pid());
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(10s);
  routes_->SetManifest(keys, "\"m-keys-again\"");
  std::this_thread::sleep_for(10s);
  const auto cpu = CPUTime(agent->pid()) - cpu0;
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  const std::string out = agent->Out();
  size_t renders = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("failed to generate edge manifest") == std::string::npos) continue;
    if (line.find(skipped) == std::string::npos) ++renders;
  }
  EXPECT_EQ(renders, 1u) << out;
  EXPECT_GE(Count(out, skipped), 10u);
  EXPECT_TRUE(AllRunning({"vision", "relay"}));
  // Far below the render's core; the figure for a check every 30 s is lower still.
  EXPECT_LT(cpu.count() * 100 / wall.count(), 20) << "CPU " << cpu.count() << " ms in " << wall.count() << " ms";
  std::printf("failed template, a check every second: %lld ms CPU in %lld ms, %zu render(s), %zu checks skipped it\n",
              static_cast<long long>(cpu.count()), static_cast<long long>(wall.count()), renders, Count(out, skipped));
  std::fflush(stdout);

  const size_t changed = Count(out, "cloud manifest changed");
  routes_->SetManifest(manifest_, "\"m-1\"");
  EXPECT_TRUE(WaitUntil([&] { return Count(agent->Out(), "cloud manifest changed") > changed; }, 10s));
  agent->Signal(SIGTERM);
  ProcessResult r = agent->Wait(kShutdownLimit);
  EXPECT_EQ(r.status, 0) << r.out;
}

// The card while the agent tries packages that never end: HEAD announces 3000
// bytes, the GET streams without end (closed by the server, chunked, or announcing
// 10^12 bytes). Every check fails, no download passes 3000 bytes, the card keeps
// its reserve, and nothing is left in the download folder.
TEST_F(Orchestration, EndlessPackagesNeverFillTheCard) {
  using Framing = fakes::FramedPackageServer::Framing;
  fakes::FramedPackageServer endless;
  ASSERT_TRUE(endless.Start());
  endless.Add("/pkg/close-1.0.eap", {.head_length = "3000", .framing = Framing::Close});
  endless.Add("/pkg/chunked-1.0.eap", {.head_length = "3000", .framing = Framing::Chunked});
  endless.Add("/pkg/huge-1.0.eap", {.head_length = "3000", .framing = Framing::Length, .get_length = "1000000000000"});
  std::string apps;
  for (const char* name : {"close", "chunked", "huge"}) {
    apps += std::string("      ") + name + ":\n        service-id: svc-" + name + "\n        version: \"1.0\"\n" +
            "        pull-address: \"" + endless.URL(std::string("/pkg/") + name + "-1.0.eap") + "\"\n";
  }
  routes_->SetManifest("device:\n  acap-pull-secret: \"\"\n  hash: \"h-endless\"\n  acap-yaml:\n    applications:\n" + apps,
                       "\"m-endless\"");

  // The card's free space and the largest file in the download folder, sampled.
  const fs::path card = wd_ / "sd";
  const fs::path folder = card / "velmora";
  auto free_bytes = [&] {
    struct statvfs st {};
    return ::statvfs(card.c_str(), &st) == 0 ? uint64_t{st.f_bavail} * st.f_frsize : 0;
  };
  std::atomic<bool> sampling{true};
  std::atomic<uint64_t> lowest_free{free_bytes()};
  std::atomic<uint64_t> largest_file{0};
  std::thread sampler([&] {
    while (sampling) {
      lowest_free = std::min<uint64_t>(lowest_free, free_bytes());
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code size_ec;
        const uintmax_t size = fs::file_size(it->path(), size_ec);
        if (!size_ec) largest_file = std::max<uint64_t>(largest_file, size);
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  struct StopSampling {
    std::atomic<bool>& on;
    std::thread& t;
    ~StopSampling() {
      on = false;
      t.join();
    }
  } stop_sampling{sampling, sampler};

  auto agent = Start();
  ASSERT_TRUE(agent->WaitForOutput(kOnline, kOnlineLimit)) << agent->Out() << agent->Err();
  // Each package tried and refused at least twice: the second try found nothing left.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return endless.Count("GET", "/pkg/close-1.0.eap") >= 2 && endless.Count("GET", "/pkg/chunked-1.0.eap") >= 2 &&
               endless.Count("GET", "/pkg/huge-1.0.eap") >= 2;
      },
      60s))
      << agent->Out();
  agent->Signal(SIGTERM);
  ProcessResult run = agent->Wait(kShutdownLimit);
  ASSERT_EQ(run.status, 0) << run.out;
  sampling = false;

  EXPECT_THAT(run.out, HasSubstr("the package is longer than the 3000 bytes announced"));
  EXPECT_THAT(run.out, HasSubstr("the answer announces 1000000000000 bytes, HEAD announced 3000"));
  EXPECT_EQ(apps_->Uploads().size(), 0u);
  EXPECT_LE(largest_file.load(), 3000u);
  EXPECT_GE(lowest_free.load(), utils::kDiskReserveBytes);
  std::vector<std::string> left;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) left.push_back(it->path());
  EXPECT_THAT(left, ::testing::IsEmpty());
  std::printf("endless packages: %zu GETs; lowest free space on the card %llu MiB; largest file %llu bytes; %zu files left\n",
              endless.Count("GET", "/pkg/close-1.0.eap") + endless.Count("GET", "/pkg/chunked-1.0.eap") +
                  endless.Count("GET", "/pkg/huge-1.0.eap"),
              static_cast<unsigned long long>(lowest_free.load() >> 20),
              static_cast<unsigned long long>(largest_file.load()), left.size());
  endless.Stop();
}

TEST_F(Orchestration, AManifestOfFiveThousandAppsChangesNothingAndALaterCheckTakesTheMendedOne) {
  // A few hundred bytes of template that list 5,000 apps of one package host, five
  // times what a manifest may hold (more would take the sanitizer builds minutes to render).
  packages_.Add("/pkg/many.eap", Sized(1024));
  routes_->SetManifest(R"(device:
  hash: "h-many"
  acap-yaml:
    applications:
{{- range $i := until 5000 }}
      app{{ $i }}: {version: "1.0", pull-address: ")" + packages_.URL("/pkg/many.eap") + R"("}
{{- end }}
)",
                       "\"m-many\"");
  // A hang guard: rendering that many apps takes a loaded sanitizer build seconds.
  constexpr auto kRefusalLimit = 120s;
  auto agent = Start();
  ASSERT_TRUE(agent->WaitForOutput(kOnline, kOnlineLimit)) << agent->Out() << agent->Err();
  // The check fails (nothing is cached to fall back on), and the loop backs off.
  ASSERT_TRUE(agent->WaitForOutput("Orchestrator\tbackoff in effect, waiting before retry", kRefusalLimit))
      << agent->Out();
  const std::string refused = agent->Out();
  EXPECT_THAT(refused, HasSubstr("WARN\tfailed to generate edge manifest, using cache"));
  EXPECT_THAT(refused, HasSubstr("WARN\tOrchestrator\tfailed to check and update apps, will retry"));
  // Nothing was acted on: no download, upload, removal, start, nor a line per app.
  EXPECT_TRUE(packages_.Log().Find("GET", "/pkg/many.eap").empty());
  EXPECT_TRUE(packages_.Log().Find("HEAD", "/pkg/many.eap").empty());
  EXPECT_TRUE(apps_->Uploads().empty());
  EXPECT_TRUE(Controls().empty()) << refused;
  EXPECT_THAT(refused, Not(HasSubstr("app installation failed")));
  EXPECT_THAT(refused, Not(HasSubstr("installing app")));
  EXPECT_THAT(refused, Not(HasSubstr("removing app")));

  // The cloud mends its manifest: a later check installs it.
  routes_->SetManifest(manifest_, "\"m-2\"");
  ASSERT_TRUE(WaitUntil([&] { return AllRunning({"vision", "relay"}); }, kRefusalLimit)) << agent->Out();
  agent->Signal(SIGTERM);
  ProcessResult r = agent->Wait(kShutdownLimit);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(Orchestration, APackageThatKeepsFailingIsTriedAgainOnlyAfterGrowingWaits) {
  fakes::PackageServer::Package broken = Sized(4096);
  broken.status = 503;
  packages_.Add("/pkg/vision-1.0.eap", broken);
  auto agent = Start();
  ASSERT_TRUE(agent->WaitForOutput(kOnline, kOnlineLimit)) << agent->Out() << agent->Err();
  // Checks once a second when they succeed; each one that fails on the package
  // doubles the wait before the next: 2, 4, then 8 seconds.
  ASSERT_TRUE(agent->WaitForOutput("\"backoff\": 8, \"attempt\": 4", kAppsLimit)) << agent->Out();
  const std::string out = agent->Out();
  EXPECT_THAT(out, HasSubstr("\"backoff\": 2, \"attempt\": 2"));
  EXPECT_THAT(out, HasSubstr("\"backoff\": 4, \"attempt\": 3"));
  EXPECT_THAT(out, Not(HasSubstr(kCheckSucceeded)));
  // One try per check: three so far.
  const size_t tries = packages_.Log().Find("HEAD", "/pkg/vision-1.0.eap").size() +
                       packages_.Log().Find("GET", "/pkg/vision-1.0.eap").size();
  EXPECT_GE(tries, 3u);
  EXPECT_LE(tries, 6u) << out;
  // The app whose package did come is on the camera all the same.
  EXPECT_TRUE(WaitUntil([&] { return AllRunning({"relay"}); }, kAppsLimit)) << agent->Out();
  agent->Signal(SIGTERM);
  ProcessResult r = agent->Wait(kShutdownLimit);
  EXPECT_EQ(r.status, 0) << r.out;
}

// With the card out the bare card folder is the camera's own storage: the
// checks fail on their downloads, naming the missing card, nothing is ever
// made there (neither the maker folder nor a package) and the package server
// is asked nothing, not even a package's size; once a card is in, the next
// checks install the apps onto it.
TEST_F(Orchestration, WithTheCardOutNothingLandsOnTheBareFolderAndTheAppsComeOnceACardIsIn) {
  // The failed checks' back-off kept to two seconds.
  extraEnv_["ORCHESTRATOR_MAX_FREQUENCY"] = "2";
  ASSERT_TRUE(card_->Out());
  const fs::path bare = wd_ / "sd";
  // The bare folder sampled while the card is out: the most it ever held.
  std::atomic<bool> sampling{true};
  std::atomic<size_t> most_entries{0};
  std::atomic<uintmax_t> most_bytes{0};
  std::thread sampler([&] {
    while (sampling) {
      const Contents c = Under(bare);
      most_entries = std::max(most_entries.load(), c.entries);
      most_bytes = std::max(most_bytes.load(), c.bytes);
      std::this_thread::sleep_for(2ms);
    }
  });
  struct StopSampling {
    std::atomic<bool>& on;
    std::thread& t;
    ~StopSampling() {
      on = false;
      if (t.joinable()) t.join();
    }
  } stop_sampling{sampling, sampler};

  auto agent = Start();
  ASSERT_TRUE(agent->WaitForOutput(kOnline, kOnlineLimit)) << agent->Out() << agent->Err();
  // Three checks with the card out: each is refused for want of the card.
  const std::string noCard = "no SD card mounted at " + bare.string();
  ASSERT_TRUE(WaitUntil([&] { return Count(agent->Out(), "Orchestrator\tchecking and updating apps completed") >= 3; },
                        kAppsLimit))
      << agent->Out();
  sampling = false;
  sampler.join();
  const std::string out = agent->Out();
  EXPECT_THAT(out, HasSubstr(noCard));
  EXPECT_EQ(Count(out, kCheckSucceeded), 0u) << out;
  EXPECT_EQ(PackageGets(), 0u);
  EXPECT_EQ(packages_.Log().Size(), 0u) << "requests to the package server with the card out";
  EXPECT_TRUE(apps_->Uploads().empty());
  const Contents left = Under(bare);
  std::printf("card out: the bare card folder held at most %zu entries, %ju bytes; %zu entries, %ju bytes after three checks\n",
              most_entries.load(), most_bytes.load(), left.entries, left.bytes);
  std::fflush(stdout);
  EXPECT_EQ(most_entries.load(), 0u) << out;
  EXPECT_EQ(left.entries, 0u) << out;

  // A card is in: the apps come onto it, and the bare folder stays empty.
  ASSERT_TRUE(card_->In());
  ASSERT_TRUE(WaitUntil([&] { return AllRunning({"vision", "relay"}); }, kAppsLimit)) << agent->Out();
  EXPECT_EQ(apps_->Uploads().size(), 2u);
  agent->Signal(SIGTERM);
  ProcessResult r = agent->Wait(kShutdownLimit);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::is_directory(wd_ / "card/velmora"));
  ASSERT_TRUE(card_->Out());
  EXPECT_EQ(Under(bare).entries, 0u) << r.out;
}

// A busy gateway while a cached manifest serves: each wait is the Retry-After
// of the check just made, and only that one. The checks that meet
// "503 Retry-After: 4" are followed by a wait of at least 4 s; the checks
// after them, answered again, by the base period of a second.
TEST_F(Orchestration, UnderABusyGatewayEachWaitIsTheRetryAfterOfTheCheckJustMade) {
  using Reply = fakes::ManifestRoutes::Reply;
  const Reply ok{0, "", ""};
  const Reply busy{503, "busy", "4"};
  routes_->ScriptV3({ok, busy, ok, busy, ok, ok});
  auto agent = Start();
  ASSERT_TRUE(agent->WaitForOutput(kOnline, kOnlineLimit)) << agent->Out() << agent->Err();
  // A bound against a hang: four waits of a second or so, two of 4 s.
  ASSERT_TRUE(WaitUntil([&] { return routes_->V3Arrivals().size() >= 6; }, 90s)) << agent->Out();
  agent->Signal(SIGTERM);
  ProcessResult r = agent->Wait(kShutdownLimit);
  EXPECT_EQ(r.status, 0) << r.out;
  const auto at = routes_->V3Arrivals();
  std::vector<double> gaps;
  for (size_t i = 1; i < 6; ++i) gaps.push_back(std::chrono::duration<double>(at[i] - at[i - 1]).count());
  std::printf("busy gateway: gaps between checks %.2f %.2f %.2f %.2f %.2f s (busy answers to checks 2 and 4)\n",
              gaps[0], gaps[1], gaps[2], gaps[3], gaps[4]);
  std::fflush(stdout);
  // The cached manifest served each busy check: no check failed until the stop
  // (which may end one that runs), none asked the older route.
  EXPECT_THAT(r.out.substr(0, r.out.find("server shutting down")), Not(HasSubstr("failed to check and update apps")));
  EXPECT_EQ(doubles_->Cloud().Log().Count("GET", "/api/v2/manifest/" + fakes::OnboardingDoubles::Options().device_id), 0u);
  // After a busy answer: at least its Retry-After. After an answered check: the
  // base period (and the check's own time), well short of the Retry-After.
  EXPECT_GE(gaps[1], 4.0) << r.out;
  EXPECT_GE(gaps[3], 4.0) << r.out;
  EXPECT_LT(gaps[2], 3.5) << r.out;
  EXPECT_LT(gaps[4], 3.5) << r.out;
}

}  // namespace
}  // namespace vexo::e2e
