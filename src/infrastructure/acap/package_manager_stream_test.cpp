// A package far larger than the memory the transfer may take streams from the
// package server to the SD folder and from there up to the camera. The doubles run
// in a child process, so that only the agent's side is in this process's figures:
// this executable started again, not a bare fork, because the tests that ran
// before in this process may have left threads (a default runtime) whose copies in
// a forked child would be there without their threads, and nothing would answer.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "src/infrastructure/acap/package_manager.h"
#include "lib/platform/files/files.h"
#include "lib/platform/files/mounts.h"
#include "src/infrastructure/requester/requester.h"
#include "tests/fakes/camera_apps.h"
#include "tests/fakes/camera_double.h"
#include "tests/fakes/package_server.h"
#include "tests/fakes/test_pki.h"
#include "tests/support/temp_dir.h"

namespace vexo::acap {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kBig = 50ull << 20;
constexpr uint64_t kWarmUp = 1ull << 20;

// "VmHWM" or "VmRSS" of this process in KiB.
long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key) + 1, nullptr, 10);
  }
  return -1;
}

// Resets the peak figure; false where the kernel does not allow it.
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

bool ReadLine(int fd, std::string& line) {
  line.clear();
  char c;
  while (true) {
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line += c;
  }
}

void WriteLine(int fd, const std::string& line) {
  std::string s = line + "\n";
  (void)!::write(fd, s.data(), s.size());
}

// The child: both doubles, until the parent asks for the upload report or goes away.
[[noreturn]] void RunDoubles(const std::string& pki_dir, int to_parent, int from_parent) {
  auto pki = fakes::TestPKI::Create(pki_dir);
  if (!pki) _exit(2);
  fakes::PackageServer packages(fakes::PackageServer::Options{"127.0.0.1:0", *pki});
  packages.Add("/acaps/big_1.0_aarch64.eap", {kBig});
  packages.Add("/acaps/warm_1.0_aarch64.eap", {kWarmUp});
  fakes::CameraDouble camera;
  fakes::CameraApps apps(camera, fakes::CameraDouble::Access::Open);
  if (!packages.Start() || !camera.Start()) _exit(3);
  WriteLine(to_parent, packages.URL());
  WriteLine(to_parent, camera.URL());
  std::string cmd;
  while (ReadLine(from_parent, cmd)) {
    if (cmd == "report") {
      for (const auto& u : apps.Uploads()) {
        WriteLine(to_parent, u.field + " " + u.filename + " " + std::to_string(u.size) + " " + u.sha256 + " " +
                                 (u.complete ? "complete" : "short"));
      }
      WriteLine(to_parent, "end");
    }
  }
  camera.Stop();
  packages.Stop();
  _exit(0);
}

// Set in the child: its PKI folder and its two pipe ends, one a line.
constexpr char kChildSetting[] = "VEXO_STREAM_DOUBLES";

TEST(PackageStreaming, FiftyMiBWithoutHoldingThePackage) {
  if (const char* setting = std::getenv(kChildSetting)) {
    std::istringstream in(setting);
    std::string pki_dir, to_parent, from_parent;
    if (!std::getline(in, pki_dir) || !std::getline(in, to_parent) || !std::getline(in, from_parent)) _exit(4);
    RunDoubles(pki_dir, std::stoi(to_parent), std::stoi(from_parent));
  }
  support::TempDir tmp_dir("vexo-stream");
  const std::string tmp = tmp_dir.path();
  int down[2], up[2];
  ASSERT_EQ(::pipe(down), 0);
  ASSERT_EQ(::pipe(up), 0);
  // The child's command line and environment, made before the fork: after it,
  // the child only closes, redirects and starts the executable again.
  const std::string filter = std::string("--gtest_filter=") +
                             ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, kChildSetting, std::strlen(kChildSetting)) != 0) env.emplace_back(*e);
  }
  env.push_back(std::string(kChildSetting) + "=" + tmp + "/pki\n" + std::to_string(down[1]) + "\n" +
                std::to_string(up[0]));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::vector<char*> argv{self.data(), const_cast<char*>(filter.c_str()), nullptr};
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(up[1]);
    ::close(down[0]);
    // gtest's lines of the child's run are not this test's output.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ::execve(self.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(up[0]);
  ::close(down[1]);
  struct ChildGuard {
    pid_t pid;
    int to_child;
    ~ChildGuard() {
      ::close(to_child);
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } guard{child, up[1]};

  std::string package_url, camera_url;
  ASSERT_TRUE(ReadLine(down[0], package_url));
  ASSERT_TRUE(ReadLine(down[0], camera_url));
  // The process's umask and trust file are the transfer's; put back whatever
  // way the test ends, so that the tests after it see the process as it was.
  struct ProcessGuard {
    mode_t umask_was = ::umask(0);
    ~ProcessGuard() {
      ::umask(umask_was);
      unsetenv("SSL_CERT_FILE");
    }
  } process_guard;
  setenv("SSL_CERT_FILE", (tmp + "/pki/ca.crt").c_str(), 1);
  ASSERT_TRUE(fs::exists(tmp + "/pki/ca.crt"));

  config::BackendConfig cfg;
  cfg.URL = *http::URL::Parse(camera_url);
  cfg.Timeout = std::chrono::seconds(120);
  auto requester = requester::NewRequester(std::move(cfg));
  ASSERT_TRUE(requester);
  Options o;
  o.LocalDirectory = tmp + "/sd/velmora";
  // A card on the folder "sd", as the mount table tells it.
  o.CardMountPoint = tmp + "/sd";
  o.MountTable = tmp + "/mountinfo";
  ASSERT_TRUE(files::WriteFileAtomic(
      o.MountTable, "41 30 179:1 / " + files::ResolvedMountPoint(o.CardMountPoint) + " rw - vfat /dev/mmcblk0p1 rw\n", 0644));
  o.Requester = *requester;
  PackageManager pm(o);

  auto transfer = [&](const std::string& name) {
    manifest::App app;
    app.Name = "big";
    app.PullAddress = package_url + "/acaps/" + name;
    app.InstallationAction = manifest::InstallationAction::Install;
    auto got = pm.DownloadFile(Context::Background(), app);
    EXPECT_TRUE(got) << got.error().What();
    if (name.rfind("big", 0) == 0) {
      std::error_code ec;  // a missing file is this test's failure, not an exception
      EXPECT_EQ(fs::file_size(o.LocalDirectory + "/" + name, ec), kBig) << ec.message();
    }
    if (!got) return;
    auto loaded = pm.LoadLocally(Context::Background(), *got);
    EXPECT_TRUE(loaded) << loaded.error().What();
    EXPECT_FALSE(fs::exists(o.LocalDirectory + "/" + name));
  };

  // One small transfer first, so that set-up costs (TLS, first allocations) do not
  // count as growth with the package size.
  transfer("warm_1.0_aarch64.eap");

  bool reset = ResetPeak();
  // Where the kernel cannot reset the peak figure, a thread samples the
  // resident size. It is stopped and joined however the transfer ends (a
  // failure, an exception), so that a failure fails this test alone instead
  // of ending the executable at a joinable thread's destruction.
  struct Sampler {
    std::atomic<long> peak{StatusKiB("VmRSS:")};
    std::atomic<bool> on;
    std::thread thread;
    explicit Sampler(bool run) : on(run) {
      if (!run) return;
      thread = std::thread([this] {
        while (on) {
          long now = StatusKiB("VmRSS:");
          if (now > peak) peak = now;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
    }
    void Stop() {
      on = false;
      if (thread.joinable()) thread.join();
    }
    ~Sampler() { Stop(); }
  } sampler(!reset);
  const long before = reset ? StatusKiB("VmHWM:") : sampler.peak.load();
  transfer("big_1.0_aarch64.eap");
  sampler.Stop();
  const long peak = reset ? StatusKiB("VmHWM:") : sampler.peak.load();
  const long growth_kib = peak - before;
  std::printf("peak RSS growth for a 50 MiB package: %ld KiB (%s)\n", growth_kib,
              reset ? "VmHWM after reset" : "sampled VmRSS");
  RecordProperty("peak_rss_growth_kib", std::to_string(growth_kib));

  WriteLine(up[1], "report");
  std::vector<std::string> uploads;
  std::string line;
  while (ReadLine(down[0], line) && line != "end") uploads.push_back(line);
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1], "packfil big_1.0_aarch64.eap " + std::to_string(kBig) + " " +
                            fakes::PackageServer::ContentSHA256(kBig) + " complete");

#if defined(__SANITIZE_ADDRESS__) || defined(VEXO_ASAN_BUILD)
  // The sanitizer's quarantine keeps freed blocks; the figure is not the agent's.
  GTEST_SKIP() << "memory figure not meaningful under AddressSanitizer";
#else
  EXPECT_LT(growth_kib, 4 * 1024);
#endif
}

}  // namespace
}  // namespace vexo::acap
