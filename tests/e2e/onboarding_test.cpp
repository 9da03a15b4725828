// The real agent against the camera and cloud doubles on loopback, as a new user
// sees it: onboarding to "device is online", the local port, the signals before
// and after online, registration failures, restarts with the files in place, and
// kills at random moments of the onboarding.
#include <sys/stat.h>

#include <cstring>

#include <filesystem>
#include <random>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/platform/http/client.h"
#include "tests/e2e/agent_env.h"
#include "tests/e2e/process.h"
#include "tests/fakes/onboarding/onboarding_doubles.h"
#include "tests/fakes/video_manager_double.h"
#include "tests/support/loopback.h"

namespace vexo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kBinary = VEXO_BINARY;
const std::string kInitialPassword = "e2e-initial-root-pw";
// Logged once the shutdown signals are received (debug level): from then on
// SIGINT and SIGTERM start an orderly shutdown; before, SIGTERM ends the process.
const std::string kListening = "listening on shutdown signals";
constexpr auto kShutdownLimit = 15s;  // what Shutdown itself allows

class Onboarding : public ::testing::Test {
 protected:
  void StartDoubles(fakes::OnboardingDoubles::Options o = {}) {
    o.initial_password = kInitialPassword;
    doubles_ = std::make_unique<fakes::OnboardingDoubles>(o);
    ASSERT_TRUE(doubles_->Start());
    fs::create_directories(wd_ / "localdata");
    fs::create_directories(wd_ / "flash");
    fs::create_directories(wd_ / "sd");
  }
  void SetUp() override {
    ASSERT_TRUE(vm_.Start());
    StartDoubles();
  }

  // The agent's whole configuration, with its log file beside the card's
  // folder: no card is mounted on that folder here, so nothing is made in it.
  std::map<std::string, std::string> Env() const {
    // The agent's local server takes any free port and logs which.
    auto env = AgentEnv(*doubles_, wd_.path(), 0, kInitialPassword);
    env.merge(VideoManagerAt(vm_));
    env["LOG_FILE_PATH"] = wd_ / "logs/vexo.log";
    return env;
  }
  std::unique_ptr<Child> Start(std::map<std::string, std::string> env, mode_t umask = 022) {
    auto child = std::make_unique<Child>(kBinary, std::vector<std::string>{"server"}, std::move(env), wd_.path(), umask);
    current_ = child.get();
    port_ = 0;
    return child;
  }
  std::unique_ptr<Child> Start() { return Start(Env()); }

  // GET on the agent's local port.
  Result<http::Response> Local(const std::string& path) {
    http::ClientOptions co;
    co.timeout = 5s;
    http::Client client(co);
    http::Request req;
    req.method = "GET";
    if (port_ == 0 && current_ != nullptr) port_ = current_->ListeningPort("HTTP server listening", 10s);
    if (port_ == 0) return errors::Fail(errors::Error::New("the agent logged no local port"));
    auto u = http::URL::Parse("http://127.0.0.1:" + std::to_string(port_) + path);
    if (!u) return errors::Fail(u.error());
    req.url = *u;
    return client.Do(req);
  }

  // Starts, waits for online and stops with SIGTERM; the run's outcome.
  ProcessResult OnlineAndStop() {
    auto agent = Start();
    EXPECT_TRUE(agent->WaitForOutput(kListening, kOnlineLimit)) << agent->Out();
    agent->Signal(SIGTERM);
    return agent->Wait(kShutdownLimit);
  }

  TempDir wd_;
  fakes::VideoManagerDouble vm_;  // the health job's probe, on a port of its own
  std::unique_ptr<fakes::OnboardingDoubles> doubles_;
  Child* current_ = nullptr;  // the agent started last (owned by the test)
  int port_ = 0;              // its local port, once read from its output
};

// The exact modes of the files the agent writes (those not listed are not checked).
const std::map<std::string, mode_t>& ExpectedModes() {
  static const std::map<std::string, mode_t> m = {
      {"pk.pem", 0640},           {"registration.txt", 0666}, {"claims.json", 0666},
      {"device.cert", 0666},      {"dms-registered.json", 0666}, {"channels.json", 0666},
      {"disk-setup.json", 0666},  {"cloud_urls.json", 0666},  {"password.txt", 0600},
      {"last_updated", 0666},     {"passphrase.txt", 0600},
  };
  return m;
}

TEST_F(Onboarding, FreshFlashComesOnlineWithExactModesAndNoSecretInTheOutput) {
  auto env = Env();
  env["LOG_FILE_ENABLE"] = "true";
  // A parent with a strict mask: the agent clears it, so the modes are its own.
  auto agent = Start(env, 077);
  ASSERT_TRUE(agent->WaitForOutput(kListening, kOnlineLimit)) << agent->Out() << agent->Err();
  EXPECT_THAT(agent->Out(), HasSubstr("INFO\tdevice is online\n"));

  auto hc = Local("/hc");
  ASSERT_TRUE(hc) << hc.error().What();
  EXPECT_EQ(hc->status_code, 200);
  EXPECT_EQ(hc->body, "OK");
  auto prefixed = Local("/local/vexo_edge_poc/hc");
  ASSERT_TRUE(prefixed);
  EXPECT_EQ(prefixed->body, "OK");

  agent->Signal(SIGTERM);
  ProcessResult r = agent->Wait(kShutdownLimit);
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("server shutting down"));
  EXPECT_THAT(r.out, HasSubstr("server shutdown complete"));
  EXPECT_EQ(doubles_->Registrations(), 1);
  EXPECT_GE(doubles_->ClaimPolls(), 3) << "claimed after two 202 answers";

  // The registration the registry answered is the one on flash.
  auto reg = nlohmann::json::parse(ReadAll(wd_ / "flash/registration/registration.txt"), nullptr, false);
  ASSERT_TRUE(reg.is_object());
  EXPECT_EQ(reg.value("id", ""), "3f7c9a52-5b1e-4c3a-9d2e-7a1b0c4d5e6f");
  EXPECT_THAT(doubles_->TunnelTargets(), testing::Contains("/api/v3/vexo/3f7c9a52-5b1e-4c3a-9d2e-7a1b0c4d5e6f"));

  // Every file written has its exact mode.
  int checked = 0;
  for (const std::string& root : {wd_ / "flash", wd_ / "localdata"}) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      auto it = ExpectedModes().find(e.path().filename().string());
      if (it == ExpectedModes().end()) continue;
      struct stat st {};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, it->second) << e.path();
      ++checked;
    }
  }
  EXPECT_GE(checked, 6);

  // No secret in standard output, standard error or the log file.
  std::vector<std::string> secrets = doubles_->Secrets();
  const std::string key = ReadAll(wd_ / "flash/registration/pk.pem");
  ASSERT_THAT(key, HasSubstr("PRIVATE KEY"));
  // Each line of the key's body is a secret on its own.
  std::istringstream lines(key);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 16 && line.find("-----") == std::string::npos) secrets.push_back(line);
  }
  const std::string log = ReadAll(wd_ / "logs/vexo.log");
  for (const auto& s : secrets) {
    EXPECT_THAT(r.out, Not(HasSubstr(s))) << "stdout holds a secret";
    EXPECT_THAT(r.err, Not(HasSubstr(s))) << "stderr holds a secret";
    EXPECT_THAT(log, Not(HasSubstr(s))) << "the log file holds a secret";
  }
}

TEST_F(Onboarding, SignalsBeforeOnlineInterruptIsIgnoredTermEndsAtOnce) {
  // A device that is never claimed stays in start-up.
  doubles_.reset();
  fakes::OnboardingDoubles::Options o;
  o.claim_after_polls = 1 << 30;
  StartDoubles(o);
  auto agent = Start();
  ASSERT_TRUE(agent->WaitForOutput("checking device claims", kOnlineLimit)) << agent->Out();
  agent->Signal(SIGINT);
  // It keeps checking its claim after the interrupt.
  const int polls = doubles_->ClaimPolls();
  for (int i = 0; i < 400 && doubles_->ClaimPolls() < polls + 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(doubles_->ClaimPolls(), polls + 2);
  EXPECT_TRUE(agent->Running());
  agent->Signal(SIGTERM);
  ProcessResult r = agent->Wait(5s);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, SIGTERM) << "ended by the signal's default action";
  EXPECT_THAT(r.out, Not(HasSubstr("server shutting down")));
}

TEST_F(Onboarding, SignalsAfterOnlineShutDownInOrder) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto agent = Start();
    ASSERT_TRUE(agent->WaitForOutput(kListening, kOnlineLimit)) << agent->Out();
    agent->Signal(sig);
    // A second signal during shutdown is received and ignored.
    agent->Signal(sig);
    ProcessResult r = agent->Wait(kShutdownLimit);
    ASSERT_TRUE(r.exited) << strsignal(sig) << ": signal " << r.signal;
    EXPECT_EQ(r.status, 0) << strsignal(sig);
    const size_t down = r.out.find("server shutting down");
    const size_t done = r.out.find("server shutdown complete");
    ASSERT_NE(down, std::string::npos);
    EXPECT_NE(done, std::string::npos);
    EXPECT_LT(down, done);
    EXPECT_FALSE(Local("/hc")) << "the local port is closed";
  }
}

// Ctrl-C in a terminal reaches the agent and the reader of its output alike: the
// reader goes first, and the agent's next lines meet a pipe that nobody reads.
TEST_F(Onboarding, InterruptToTheWholePipelineStillShutsDownInOrder) {
  auto env = Env();
  env["LOG_FILE_ENABLE"] = "true";
  // A shell that outlives the interrupt to say how the agent ended, and a reader
  // that ends on it, as a terminal's pipeline does.
  auto agent = std::make_unique<Child>(
      "/bin/bash",
      std::vector<std::string>{"-c", "trap : INT; \"$0\" server | cat; echo \"vexo exited with status ${PIPESTATUS[0]}\" >&2",
                               kBinary},
      env, wd_.path(), 022);
  ASSERT_TRUE(agent->WaitForOutput(kListening, kOnlineLimit)) << agent->Out() << agent->Err();
  agent->SignalGroup(SIGINT);
  ProcessResult r = agent->Wait(kShutdownLimit);
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_THAT(r.err, HasSubstr("vexo exited with status 0\n"));
  const std::string log = ReadAll(wd_ / "logs/vexo.log");
  EXPECT_THAT(log, HasSubstr("server shutting down"));
  EXPECT_THAT(log, HasSubstr("server shutdown complete"));
}

// A camera without the CPU profiler's library: profiling mode says so and the
// agent comes online with the trace and the heap profile.
TEST_F(Onboarding, ProfilingWithoutTheProfilerLibraryComesOnline) {
  TempDir broken;
  broken.Write("libprofiler.so.0", "not a library");
  auto env = Env();
  env["PROFILE"] = "true";
  env["BASEDIR"] = wd_ / "profiling";
  env["LD_LIBRARY_PATH"] = broken.path();
  auto agent = Start(env);
  ASSERT_TRUE(agent->WaitForOutput(kListening, kOnlineLimit)) << agent->Out() << agent->Err();
  EXPECT_THAT(agent->Out(), HasSubstr("INFO\tdevice is online\n"));
  EXPECT_THAT(agent->Err(), HasSubstr("failed to start CPU profile"));
  agent->Signal(SIGTERM);
  ProcessResult r = agent->Wait(kShutdownLimit);
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<fs::path> runs{fs::directory_iterator(wd_ / "profiling/profiles"), fs::directory_iterator()};
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(fs::file_size(runs[0] / "cpu.prof"), 0u);
  const std::string trace = ReadAll(runs[0] / "trace.out");
  EXPECT_THAT(trace, testing::StartsWith("vexo-trace 1\n"));
  EXPECT_THAT(trace, testing::ContainsRegex("\nE [0-9]+ [0-9]+\n$")) << "the trace was stopped";
  EXPECT_THAT(ReadAll(runs[0] / "mem.prof"), HasSubstr("<malloc"));
}

TEST_F(Onboarding, RegistrationConflictWithLimitZeroTriesTwice) {
  doubles_.reset();
  fakes::OnboardingDoubles::Options o;
  o.register_status = 409;
  StartDoubles(o);
  auto env = Env();
  env["REGISTRATION_CONFLICT_MAX_ATTEMPTS"] = "0";
  auto agent = Start(env);
  ProcessResult r = agent->Wait(kOnlineLimit);
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(doubles_->Registrations(), 2);
  EXPECT_THAT(r.out, HasSubstr("max registration attempts reached, exiting"));
  EXPECT_THAT(r.out, EndsWith("Command exited with error: conflict with device registration\n"));
}

TEST_F(Onboarding, RegistryFailureEndsStartUpWithTheWrappedCause) {
  doubles_.reset();
  fakes::OnboardingDoubles::Options o;
  o.register_status = 500;
  StartDoubles(o);
  ProcessResult r = Start()->Wait(kOnlineLimit);
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(doubles_->Registrations(), 1);
  EXPECT_THAT(r.out, HasSubstr("Command exited with error: failed to register identity: failed to register: "
                               "failed to register device: "));
  EXPECT_THAT(r.out, HasSubstr("500"));
}

TEST_F(Onboarding, ThePassphraseBackupMustReachTheCloudBeforeTheDeviceGoesOnline) {
  // A passphrase the camera took on an earlier run, not yet held by the cloud.
  const std::string passphrase = "mellow-tundrax-lighthouse";
  const std::string backup = std::string("/v1/device/global/") + fakes::OnboardingDoubles::Options{}.device_id +
                             "/passphrase";
  struct Case {
    int cloud_status;
    bool online;
  };
  for (const Case& c : {Case{200, true}, Case{500, false}, Case{403, false}}) {
    SCOPED_TRACE("cloud answers " + std::to_string(c.cloud_status));
    // A new device each time, against a cloud that never saw it.
    doubles_.reset();
    for (const char* d : {"flash", "localdata", "sd"}) fs::remove_all(wd_ / d);
    fakes::OnboardingDoubles::Options o;
    o.passphrase_status = c.cloud_status;
    StartDoubles(o);
    wd_.Write("localdata/passphrase.txt", passphrase);
    auto agent = Start();
    if (c.online) {
      ASSERT_TRUE(agent->WaitForOutput(kListening, kOnlineLimit)) << agent->Out();
      agent->Signal(SIGTERM);
    }
    ProcessResult r = agent->Wait(c.online ? kShutdownLimit : kOnlineLimit);
    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? ", timed out" : "") << "\n" << r.out;
    EXPECT_EQ(doubles_->Cloud().Log().Count("POST", backup), 1u) << doubles_->Summary();
    EXPECT_THAT(r.out, Not(HasSubstr(passphrase)));
    if (c.online) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_FALSE(fs::exists(wd_ / "localdata/passphrase.txt")) << "the cloud holds it now";
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("device is online")));
    EXPECT_THAT(r.out, HasSubstr("Command exited with error: failed to register encryption passphrase: "
                                 "failed to backup passphrase to Velmora cloud: "));
    EXPECT_THAT(r.out, HasSubstr(std::to_string(c.cloud_status)));
    // Kept for the next start, which tries again.
    EXPECT_EQ(ReadAll(wd_ / "localdata/passphrase.txt"), passphrase);
  }
}

TEST_F(Onboarding, SecondStartKeepsTheRegistrationAndTheFirstRunSettings) {
  ProcessResult first = OnlineAndStop();
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_THAT(first.out, HasSubstr("device not initialized, setting defaults"));
  const int claims = doubles_->ClaimPolls();

  ProcessResult second = OnlineAndStop();
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(doubles_->Registrations(), 1) << "no second registration";
  EXPECT_EQ(doubles_->ClaimPolls(), claims) << "the claim on flash is used";
  EXPECT_THAT(second.out, Not(HasSubstr("device not initialized, setting defaults")));
  EXPECT_THAT(second.out, Not(HasSubstr("registering device")));
}

TEST_F(Onboarding, SettingsFromAppEnvFillTheEnvironment) {
  // The whole configuration in ./app.env; the environment holds only the trust
  // store of the doubles' test CA.
  std::string text = "# local settings\n";
  for (const auto& [k, v] : Env()) {
    if (k != "SSL_CERT_FILE") text += k + "=" + v + "\n";
  }
  wd_.Write("app.env", text);
  auto agent = Start({{"SSL_CERT_FILE", doubles_->CAFile()}});
  ASSERT_TRUE(agent->WaitForOutput(kListening, kOnlineLimit)) << agent->Out();
  auto hc = Local("/hc");
  ASSERT_TRUE(hc) << hc.error().What();
  EXPECT_EQ(hc->body, "OK");
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(kShutdownLimit).status, 0);
}

// Every state file parses: JSON files as JSON, the key as a whole PEM block.
void ExpectWhole(const fs::path& flash, const fs::path& localdata, int run) {
  for (const fs::path& root : {flash, localdata}) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      const std::string text = ReadAll(e.path());
      if (name == "pk.pem" || name == "device.cert") {
        EXPECT_THAT(text, testing::StartsWith("-----BEGIN ")) << "run " << run << ": " << e.path();
        EXPECT_THAT(text, EndsWith("-----\n")) << "run " << run << ": " << e.path();
      } else if (e.path().extension() == ".json" || name == "registration.txt") {
        if (text.empty() && (name == "dms-registered.json" || name == "disk-setup.json")) continue;  // markers
        EXPECT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded())
            << "run " << run << ": torn " << e.path() << ": " << text;
      }
    }
  }
}

TEST_F(Onboarding, KilledAtRandomMomentsItComesOnlineWithTheSameIdentity) {
  // How long a whole onboarding takes here bounds the kill moments.
  ProcessResult warm = OnlineAndStop();
  ASSERT_EQ(warm.status, 0) << warm.out;
  std::mt19937 rng(20261215);
  for (int run = 0; run < 20; ++run) {
    // A new device each run (fresh flash, and a camera and cloud that never saw
    // it), so the kills fall into every stage of onboarding.
    doubles_.reset();
    StartDoubles();
    fs::remove_all(wd_ / "flash");
    fs::remove_all(wd_ / "localdata");
    fs::create_directories(wd_ / "flash");
    fs::create_directories(wd_ / "localdata");
    const fs::path regFile = wd_ / "flash/registration/registration.txt";

    const int before = doubles_->Registrations();
    auto victim = Start();
    std::uniform_int_distribution<int> when(0, 1200);
    const auto at = std::chrono::milliseconds(when(rng));
    while (victim->Elapsed() < at && victim->Running()) std::this_thread::sleep_for(2ms);
    victim->Signal(SIGKILL);
    (void)victim->Wait(5s);
    const bool wasRegistered = fs::exists(regFile) && fs::file_size(regFile) > 0;
    const std::string keyAfterKill =
        fs::exists(wd_ / "flash/registration/pk.pem") ? ReadAll(wd_ / "flash/registration/pk.pem") : "";
    ExpectWhole(wd_ / "flash", wd_ / "localdata", run);
    const int byVictim = doubles_->Registrations() - before;
    EXPECT_LE(byVictim, 1) << "run " << run;

    auto agent = Start();
    ASSERT_TRUE(agent->WaitForOutput(kListening, kOnlineLimit)) << "run " << run << "\n" << agent->Out();
    agent->Signal(SIGTERM);
    ProcessResult r = agent->Wait(kShutdownLimit);
    EXPECT_EQ(r.status, 0) << "run " << run << ": signal " << r.signal << (r.timed_out ? ", timed out" : "")
                           << "\n" << r.out << r.err;
    ExpectWhole(wd_ / "flash", wd_ / "localdata", run);

    const int byRestart = doubles_->Registrations() - before - byVictim;
    if (wasRegistered) {
      EXPECT_EQ(byRestart, 0) << "run " << run << ": the recorded registration is kept";
    } else {
      // Killed before the file recorded the answer: one registration now.
      EXPECT_EQ(byRestart, 1) << "run " << run;
    }
    if (!keyAfterKill.empty()) {
      EXPECT_EQ(ReadAll(wd_ / "flash/registration/pk.pem"), keyAfterKill)
          << "run " << run << ": the key is kept";
    }
    auto reg = nlohmann::json::parse(ReadAll(regFile), nullptr, false);
    ASSERT_TRUE(reg.is_object()) << "run " << run;
    EXPECT_EQ(reg.value("id", ""), "3f7c9a52-5b1e-4c3a-9d2e-7a1b0c4d5e6f") << "run " << run;
  }
}

}  // namespace
}  // namespace vexo::e2e
