// The lifecycle against fake components: which failures end start-up, how often
// the onboarding loop retries, the fallbacks, the first-run defaults and the
// order of Shutdown. The camera is the camera double on loopback. The SD card's
// own cases are the card's (src/application/card).
#include "src/application/application.h"
#include "src/application/events/publisher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <optional>
#include <set>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/httplib/network/retry_after.h"
#include "lib/platform/http/http.h"
#include "src/application/wiring.h"
#include "src/infrastructure/config/channel/channel.h"
#include "src/infrastructure/config/config.h"
#include "src/infrastructure/dms/channels.h"
#include "src/infrastructure/requester/requester.h"
#include "src/infrastructure/utils/retry.h"
#include "src/interface/capabilities/capabilities.h"
#include "src/interface/claims/claims.h"
#include "src/interface/identity/identity.h"
#include "src/jobmonitor/job_monitor.h"
#include "src/logger/logger.h"
#include "tests/fakes/camera_double.h"
#include "tests/support/eventually.h"
#include "tests/support/gate.h"
#include "tests/support/rigs/token_source.h"
#include "tests/support/temp_dir.h"

namespace vexo::application {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using namespace std::chrono_literals;

Error Sentinel(const std::string& text) { return errors::Error::New(text); }

// A working directory of its own for each test ("./localdata" lives there).
class WorkDir {
 public:
  WorkDir() : path_(tmp_.path()) {
    old_ = fs::current_path();
    fs::create_directories(path_ / "localdata");
    fs::create_directories(path_ / "flash");
    fs::current_path(path_);
  }
  ~WorkDir() { fs::current_path(old_); }
  const fs::path& path() const { return path_; }

 private:
  support::TempDir tmp_{"vexo-app"};
  fs::path path_, old_;
};

struct Calls {
  std::mutex mu;
  std::vector<std::string> log;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    log.push_back(std::move(s));
  }
  std::vector<std::string> All() {
    std::lock_guard lk(mu);
    return log;
  }
  int Count(const std::string& s) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count(log.begin(), log.end(), s));
  }
};

// What the fakes answer; each function may be replaced by a test.
struct Script {
  std::function<Result<void>()> Register = [] { return errors::Ok(); };
  std::function<Result<claims::Claims>()> CheckClaim = [] { return claims::Claims{}; };
  std::function<Result<void>()> DoOnce = [] { return errors::Ok(); };
  std::function<Result<config::CloudUrls>()> FetchCloudUrls = [] {
    return config::CloudUrls{"gw", "dp", "rhp", "rda", "diag", ""};
  };
  std::function<Result<config::CloudUrls>()> ReadCloudUrls = [] {
    return errors::Fail(Sentinel("[cloud_urls.json] has not been created"));
  };
  std::function<Result<identity::IdentityResponse>()> RequestCertificate = [] {
    return identity::IdentityResponse{};
  };
  std::function<Result<void>()> PostDevice = [] { return errors::Ok(); };
  std::shared_ptr<std::atomic<int>> capabilityPosts = std::make_shared<std::atomic<int>>(0);
  std::function<Result<void>()> PostCapabilities = [] { return errors::Ok(); };
  std::function<Result<dms::K3KChannels>()> GetChannels = [] { return errors::Fail(Sentinel("no channels")); };
  std::function<Result<CardSetUp>()> EnsureDiskSetup = []() -> Result<CardSetUp> { return CardSetUp::AsItWas; };
  std::function<Result<void>()> BackupPassphrase = [] { return errors::Ok(); };
  std::function<Result<void>()> WaitForDiskReady = [] { return errors::Ok(); };
  std::function<Result<void>(const Context&)> TunnelClose = [](const Context&) { return errors::Ok(); };
  std::function<Result<void>(const Context&)> DiagnosticsClose = [](const Context&) { return errors::Ok(); };
  std::function<Result<void>(const Context&)> ServerShutdown = [](const Context&) { return errors::Ok(); };
  std::vector<std::string> dns = {"10.0.0.1"};
  std::vector<std::string> ntp = {"ntp.a", "ntp.b"};
  bool failRegistryRequester = false;
  bool failOnboarding = false;
  bool certificateExists = false;
  bool stuckTask = false;  // a task that never looks at its context
  std::string deviceID = "reg-1";  // the registration's, read at start-up
  std::string firmware = "12.1.0";  // the basic device information's version
  bool deviceInfo = true;           // false: the device information cannot be read
  std::string failStart;           // the service whose start fails
  Error conflict = Sentinel("conflict with device registration");
  Error noSD = Sentinel("no SD card detected");
};

// The one set of fakes: every slot of every group, recording into calls and
// answering from script. The camera requesters point at the camera double.
class FakeAuth : public identity::Auth {
 public:
  FakeAuth(std::shared_ptr<Script> s, std::shared_ptr<Calls> c) : s_(std::move(s)), c_(std::move(c)) {}
  std::string CertFilePath() override { return ""; }
  Result<std::shared_ptr<identity::JWTProvider>> CreateJWTProvider() override {
    return std::shared_ptr<identity::JWTProvider>(std::make_shared<rigs::TokenSource>("t"));
  }
  bool Exists() override { return s_->certificateExists; }
  Result<identity::CertificateInfo> GetCertificateInfo() override { return identity::CertificateInfo{}; }
  void MangerCertificate(const Context&) override { c_->Add("MangerCertificate"); }
  Result<void> RemoveCertificate() override { return errors::Ok(); }
  Result<identity::IdentityResponse> RequestCertificate() override {
    c_->Add("RequestCertificate");
    return s_->RequestCertificate();
  }
  Result<void> SaveCertificate(const identity::IdentityResponse&) override {
    s_->certificateExists = true;
    return errors::Ok();
  }

 private:
  std::shared_ptr<Script> s_;
  std::shared_ptr<Calls> c_;
};

class Gath : public claims::Gatherer {
 public:
  Result<void> DeleteLocal() override { return errors::Ok(); }
  Result<claims::Claims> Fetch(const Context&, const std::string&, const std::string&) override {
    return claims::Claims{};
  }
  Result<claims::Claims> GetLocal() override {
    claims::Claims c;
    c.ID = "dev-1";
    c.Cluster = "c";
    c.OrgID = "o";
    return c;
  }
  std::string Path() override { return ""; }
  Result<void> StoreLocal(const claims::Claims&) override { return errors::Ok(); }
};

class Caps : public capabilities::Manager {
 public:
  Result<capabilities::DeviceCapabilityRequest> CachedCapabilities() override {
    return capabilities::DeviceCapabilityRequest{};
  }
  capabilities::DeviceCapabilityRequest DeviceCapabilityRequest() override { return {}; }
  std::vector<std::string> GetInternalCameraIDs(const Context&) override { return {}; }
  Result<capabilities::DeviceCapabilityRequest> Read(const Context&, const std::string&) override {
    return capabilities::DeviceCapabilityRequest{};
  }
  Result<void> ReadAll(const Context&) override { return errors::Ok(); }
  Result<capabilities::WriteResult> Write(const Context&, const capabilities::DeviceCapabilityRequest&) override {
    return capabilities::WriteResult{};
  }
};

std::string Joined(const std::string& head, const std::vector<std::string>& v) {
  std::string s = head;
  for (const auto& x : v) s += " " + x;
  return s;
}

// A service that records its start and stop as "Start <name>" / "Stop <name>".
// A start fails when the script names the service. Base is LocalService (Input
// Local) or OnlineService (Input Online).
template <class Base, class Input>
class FakeServiceOf : public Base {
 public:
  FakeServiceOf(std::string name, std::shared_ptr<Script> s, std::shared_ptr<Calls> c)
      : name_(std::move(name)), s_(std::move(s)), c_(std::move(c)) {}
  std::string Name() const override { return name_; }
  Result<void> Start(const Input& in) override {
    c_->Add("Start " + name_);
    {
      std::lock_guard lk(mu_);
      seen_ = in;
    }
    if (s_->failStart == name_) return errors::Fail(Sentinel("cannot start " + name_));
    return errors::Ok();
  }
  Result<void> Stop(const Context&) override {
    c_->Add("Stop " + name_);
    return errors::Ok();
  }
  // What its start was given (none before it started).
  std::optional<Input> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 protected:
  std::mutex mu_;
  std::optional<Input> seen_;
  std::string name_;
  std::shared_ptr<Script> s_;
  std::shared_ptr<Calls> c_;
};
using FakeService = FakeServiceOf<OnlineService, Online>;
using FakeLocalService = FakeServiceOf<LocalService, Local>;

// The SD card: records its start and stop, and backs up the passphrase through
// the script.
class FakeCard : public FakeServiceOf<SDCard, Local> {
 public:
  using FakeServiceOf::FakeServiceOf;
  Result<void> BackUpPassphrase(const Context&) override {
    c_->Add("BackupPassphrase");
    return s_->BackupPassphrase();
  }
};

class Server : public LocalServer {
 public:
  Server(std::shared_ptr<Script> s, std::shared_ptr<Calls> c) : s_(std::move(s)), c_(std::move(c)) {}
  std::string Name() const override { return "local server"; }
  Result<void> Start(const Local&) override {
    c_->Add("Start local server");
    return errors::Ok();
  }
  Result<void> Stop(const Context& ctx) override {
    c_->Add("LocalServer.Shutdown");
    return s_->ServerShutdown(ctx);
  }
  std::string ListeningAddress() const override { return "127.0.0.1:0 (http)"; }
  std::tuple<std::string, bool, bool> StatusListenerAddr() const override { return {"", false, false}; }
  void SetAuthHandle(std::shared_ptr<identity::Auth>) override { c_->Add("SetAuthHandle"); }

 private:
  std::shared_ptr<Script> s_;
  std::shared_ptr<Calls> c_;
};

class FakeDiagnostics : public DiagnosticsTunnels {
 public:
  FakeDiagnostics(std::shared_ptr<Script> s, std::shared_ptr<Calls> c) : s_(std::move(s)), c_(std::move(c)) {}
  std::string Name() const override { return "diagnostics tunnels"; }
  Result<void> Start(const Local&) override { return errors::Ok(); }
  Result<void> Stop(const Context& ctx) override {
    c_->Add("Diagnostics.Close");
    return s_->DiagnosticsClose(ctx);
  }
  void StartUnclaimedDeviceServer(const std::string&, std::shared_ptr<identity::KeyHandler>, LocalServer*) override {
    c_->Add("StartUnclaimedDeviceServer");
  }
  void StartClaimedDeviceServer(const Context&, const std::string& diag, const std::string& rda, const std::string& id,
                                std::shared_ptr<identity::KeyHandler>, LocalServer*) override {
    c_->Add("StartClaimedDeviceServer " + diag + " " + rda + " " + id);
  }

 private:
  std::shared_ptr<Script> s_;
  std::shared_ptr<Calls> c_;
};

// The cloud tunnel: records the host it would serve (from the cloud addresses
// and the claims the services get) and its close.
class FakeTunnel : public OnlineService {
 public:
  FakeTunnel(std::string name, std::shared_ptr<Script> s, std::shared_ptr<Calls> c)
      : name_(std::move(name)), s_(std::move(s)), c_(std::move(c)) {}
  std::string Name() const override { return name_; }
  Result<void> Start(const Online& o) override {
    c_->Add("Start " + name_);
    c_->Add("NewTunnelServer " + o.urls->RhpURL() + "/api/v3/vexo/" + o.claims->ID);
    return errors::Ok();
  }
  Result<void> Stop(const Context& ctx) override {
    c_->Add("Tunnel.Close");
    return s_->TunnelClose(ctx);
  }

 private:
  std::string name_;
  std::shared_ptr<Script> s_;
  std::shared_ptr<Calls> c_;
};

class FakeUsers : public DeviceUsers {
 public:
  FakeUsers(std::shared_ptr<Script> s, std::shared_ptr<Calls> c, std::function<Result<RequesterPtr>()> camera)
      : s_(std::move(s)), c_(std::move(c)), camera_(std::move(camera)) {}
  Result<void> SyncUsers() override { return errors::Ok(); }
  Result<void> DoOnce(const Context&) override {
    c_->Add("DoOnce");
    return s_->DoOnce();
  }
  void RunLoop(const Context&) override { c_->Add("RunLoop"); }
  Result<RequesterPtr> NewCameraRequester() override { return camera_(); }
  Result<bool> AreUsersSynced() override { return true; }

 private:
  std::shared_ptr<Script> s_;
  std::shared_ptr<Calls> c_;
  std::function<Result<RequesterPtr>()> camera_;
};

class FakeRequesters : public Requesters {
 public:
  FakeRequesters(std::shared_ptr<Script> s, std::shared_ptr<Calls> c, std::string cameraURL)
      : s_(std::move(s)), c_(std::move(c)), url_(std::move(cameraURL)) {}
  Result<RequesterPtr> NewRegistryRequester(std::shared_ptr<const DeviceIdentity>) override {
    if (s_->failRegistryRequester) return errors::Fail(Sentinel("bad registry"));
    return camera();
  }
  Result<std::shared_ptr<DeviceUsers>> NewDeviceUsers(const Context&, RequesterPtr,
                                                      std::shared_ptr<const DeviceIdentity>) override {
    return std::shared_ptr<DeviceUsers>(std::make_shared<FakeUsers>(s_, c_, [this] { return camera(); }));
  }
  Result<RequesterPtr> NewDeviceRequesterNoAuth() override { return camera(); }
  Result<DeviceInfo> GetBasicDeviceInformation(const Context&, RequesterPtr, RequesterPtr) override {
    if (!s_->deviceInfo) return errors::Fail(Sentinel("no device information"));
    return DeviceInfo{s_->firmware, "P", "S", nullptr};
  }
  std::string ReadDeviceID() override { return s_->deviceID; }
  void MigrationExecute(const std::string&) override {}

 private:
  Result<RequesterPtr> camera() {
    config::BackendConfig bc;
    bc.URL = *http::URL::Parse(url_);
    auto r = requester::NewRequester(bc);
    if (!r) return errors::Fail(r.error());
    return RequesterPtr(*r);
  }
  std::shared_ptr<Script> s_;
  std::shared_ptr<Calls> c_;
  std::string url_;
};

class FakeCamera : public CameraSettings {
 public:
  FakeCamera(std::shared_ptr<Script> s, std::shared_ptr<Calls> c) : s_(std::move(s)), c_(std::move(c)) {}
  std::shared_ptr<capabilities::Manager> NewCapabilities(const Local& l) override {
    if (s_->stuckTask) l.spawn("stuck", [] { std::this_thread::sleep_for(std::chrono::hours(1)); });
    return std::make_shared<Caps>();
  }
  void CompatibilityCheck(const Local&) override {}
  Result<std::vector<std::string>> GetDNSServers(const Context&, RequesterPtr) override { return s_->dns; }
  Result<void> SetDNSServer(const Context&, RequesterPtr, const std::vector<std::string>& v) override {
    c_->Add(Joined("SetDNSServer", v));
    return errors::Ok();
  }
  Result<std::vector<std::string>> GetNTPServers(const Context&, RequesterPtr) override { return s_->ntp; }
  Result<void> SetNTPServers(const Context&, RequesterPtr, const std::vector<std::string>& v) override {
    c_->Add(Joined("SetNTPServers", v));
    return errors::Ok();
  }

 private:
  std::shared_ptr<Script> s_;
  std::shared_ptr<Calls> c_;
};

class FakeStorage : public Storage, public StorageGroup {
 public:
  FakeStorage(std::shared_ptr<Script> s, std::shared_ptr<Calls> c) : s_(std::move(s)), c_(std::move(c)) {}
  std::shared_ptr<Storage> NewStorage(RequesterPtr, RequesterPtr, std::shared_ptr<jobmonitor::Broker>,
                                      std::shared_ptr<const DeviceIdentity> identity) override {
    identity_ = std::move(identity);
    return std::make_shared<FakeStorage>(s_, c_);
  }
  Result<void> BackupPassphraseToCloud(const Context&) override {
    c_->Add("BackupPassphrase");
    return s_->BackupPassphrase();
  }
  Result<CardSetUp> EnsureDiskSetup(const Context&) override {
    c_->Add("EnsureDiskSetup");
    return s_->EnsureDiskSetup();
  }
  bool IsNoSDCardDetected(const Error& e) override { return e == s_->noSD; }
  Result<void> WaitForDiskReady(const Context&) override { return s_->WaitForDiskReady(); }
  Result<void> SetMaxAgeDefault(const Context&, const std::string& v) override {
    c_->Add("SetMaxAgeDefault " + v);
    return errors::Ok();
  }
  Result<void> VerifyCriticalFiles() override { return errors::Ok(); }
  Result<void> EnableFileLogging() override { return errors::Ok(); }
  std::optional<uint64_t> MountedCard() override { return 1; }
  Result<void> WatchCard(std::function<void()>) override { return errors::Ok(); }
  Result<void> PrepareCard() override {
    c_->Add("PrepareCard");
    return errors::Ok();
  }
  // The identity start-up handed to the storage it built.
  std::shared_ptr<const DeviceIdentity> identity_;

 private:
  std::shared_ptr<Script> s_;
  std::shared_ptr<Calls> c_;
};

// The DMS client as the real one makes its calls: each answer of the script is
// one attempt of the series that the retry settings given describe (their
// number of attempts, the errors they retry, each attempt's deadline, the end
// at a Retry-After longer than the pause), only with the pauses a thousandth
// of theirs, so that a series of failures takes milliseconds while a busy
// DMS's Retry-After (whole seconds, longer than any of them) is waited as the
// settings say. Each call, a whole series, is counted once: "PostDevice",
// capabilityPosts, "GetChannels".
class FakeDMS : public DMS {
 public:
  FakeDMS(std::shared_ptr<Script> s, std::shared_ptr<Calls> c) : s_(std::move(s)), c_(std::move(c)) {}
  Result<void> PostDeviceWithRetry(const Context& ctx, const utils::RetryConfig& rc) override {
    c_->Add("PostDevice");
    return Series(ctx, rc, [this] { return s_->PostDevice(); });
  }
  Result<void> PostCapabilitiesWithRetry(const Context& ctx, const capabilities::DeviceCapabilityRequest&,
                                         const utils::RetryConfig& rc) override {
    ++*s_->capabilityPosts;
    return Series(ctx, rc, [this] { return s_->PostCapabilities(); });
  }
  Result<dms::K3KChannels> GetChannels(const Context& ctx, const utils::RetryConfig& rc) override {
    c_->Add("GetChannels");
    dms::K3KChannels out;
    auto r = Series(ctx, rc, [&]() -> Result<void> {
      auto channels = s_->GetChannels();
      if (!channels) return errors::Fail(channels.error());
      out = std::move(*channels);
      return errors::Ok();
    });
    if (!r) return errors::Fail(r.error());
    return out;
  }

 private:
  static Result<void> Series(const Context& ctx, utils::RetryConfig rc, const std::function<Result<void>()>& attempt) {
    rc.RetryDelay /= 1000;
    return utils::DoWithRetry(ctx, [&](const Context&) { return attempt(); }, rc);
  }

  std::shared_ptr<Script> s_;
  std::shared_ptr<Calls> c_;
};

class FakeOnboarding : public Onboarding, public OnboardingGroup {
 public:
  FakeOnboarding(std::shared_ptr<Script> s, std::shared_ptr<Calls> c) : s_(std::move(s)), c_(std::move(c)) {}
  Result<std::shared_ptr<Onboarding>> CreateOnboarding(std::shared_ptr<const DeviceIdentity>) override {
    if (s_->failOnboarding) return errors::Fail(Sentinel("no key"));
    return std::shared_ptr<Onboarding>(std::make_shared<FakeOnboarding>(s_, c_));
  }
  Result<void> SaveCloudUrls(const config::CloudUrls&) override { return errors::Ok(); }
  Result<config::CloudUrls> ReadCloudUrls() override { return s_->ReadCloudUrls(); }
  std::shared_ptr<DMS> NewDMS(const std::string&, std::shared_ptr<claims::Gatherer>,
                              std::shared_ptr<identity::JWTProvider>) override {
    return std::make_shared<FakeDMS>(s_, c_);
  }

  OnboardingState Status() override { return state_; }
  Result<void> Register(const Context&) override {
    c_->Add("Register");
    auto r = s_->Register();
    if (r) state_ = OnboardingState::Registered;
    return r;
  }
  bool IsRegistrationConflict(const Error& e) override { return e == s_->conflict; }
  Result<claims::Claims> CheckClaim(const Context&) override {
    c_->Add("CheckClaim");
    auto r = s_->CheckClaim();
    if (r) state_ = OnboardingState::Claimed;
    return r;
  }
  Result<config::CloudUrls> FetchCloudUrls(const Context&) override {
    c_->Add("FetchCloudUrls");
    return s_->FetchCloudUrls();
  }
  Result<std::shared_ptr<identity::Auth>> CreateAuth(const std::string&, const claims::Claims&) override {
    return std::shared_ptr<identity::Auth>(std::make_shared<FakeAuth>(s_, c_));
  }
  std::shared_ptr<claims::Gatherer> ClaimCheck() override { return claims_; }
  std::shared_ptr<identity::KeyHandler> DeviceKeyHandler() override { return nullptr; }

 private:
  std::shared_ptr<Script> s_;
  std::shared_ptr<Calls> c_;
  OnboardingState state_ = OnboardingState::Unknown;
  std::shared_ptr<claims::Gatherer> claims_ = std::make_shared<Gath>();
};

// The production list (with every optional service on), each service replaced
// by a fake of the same name, stage and closing.
std::shared_ptr<ServiceList> FakeServices(std::shared_ptr<Script> s, std::shared_ptr<Calls> c) {
  config::Config cfg = config::Defaults();
  cfg.EnableHTTPSSupport = true;
  const Components real = DefaultComponents(cfg);
  auto list = std::make_shared<ServiceList>();
  for (const ServiceList::Entry& e : real.services->Entries()) {
    if (e.service.get() == real.services->card()) {
      list->SetCard(std::make_shared<FakeCard>(e.service->Name(), s, c));
    } else if (e.service.get() == real.services->localServer()) {
      list->SetLocalServer(std::make_shared<Server>(s, c));
    } else if (e.service.get() == real.services->diagnostics()) {
      list->SetDiagnostics(std::make_shared<FakeDiagnostics>(s, c));
    } else if (e.closing == Closing::Together) {
      list->Add(e.stage, std::make_shared<FakeTunnel>(e.service->Name(), s, c), e.closing);
    } else if (BeforeOnboarding(e.stage)) {
      list->Add(e.stage, std::make_shared<FakeLocalService>(e.service->Name(), s, c), e.closing);
    } else {
      list->Add(e.stage, std::make_shared<FakeService>(e.service->Name(), s, c), e.closing);
    }
  }
  return list;
}

Components Fakes(std::shared_ptr<Script> s, std::shared_ptr<Calls> c, std::string cameraURL,
                 std::shared_ptr<FakeStorage>* storage = nullptr) {
  Components f;
  f.device = std::make_shared<FakeRequesters>(s, c, std::move(cameraURL));
  f.camera = std::make_shared<FakeCamera>(s, c);
  auto st = std::make_shared<FakeStorage>(s, c);
  if (storage) *storage = st;
  f.storage = st;
  f.onboarding = std::make_shared<FakeOnboarding>(s, c);
  f.services = FakeServices(s, c);
  return f;
}

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    camera_.On("GET", "axis-cgi/applications/config.cgi", fakes::Answer::Text("OK"), fakes::CameraDouble::Access::Open);
    camera_.On("GET", "axis-cgi/param.cgi", fakes::Answer::Text("OK"), fakes::CameraDouble::Access::Open);
    camera_.On("POST", "axis-cgi/featureflag.cgi", fakes::Answer::Json(R"({"data":{"result":"Success"}})"),
               fakes::CameraDouble::Access::Open);
    camera_.On("POST", "axis-cgi/ssh.cgi", fakes::Answer::Json(R"({"data":{}})"), fakes::CameraDouble::Access::Open);
    ASSERT_TRUE(camera_.Start());
    cfg_ = config::Defaults();
    cfg_.FlashLocation = (wd_.path() / "flash").string();
    cfg_.DeviceRegistrationConflictPauseDuration = 1ms;
    cfg_.InitialPasswordRotationPauseDuration = 1ms;
    cfg_.DNSServer = "1.1.1.1";
    cfg_.NtpServers.List = {"0.pool", "1.pool"};
  }

  // Options whose shutdown signal is "at once" and whose fatal steps are recorded.
  Application::Options Opts() {
    Application::Options o;
    o.settings = cfg_;
    o.components = Fakes(script_, calls_, camera_.URL());
    o.backoffInitial = 1ms;
    o.backoffMax = 4ms;
    o.packageDir = wd_.path().string();
    o.packageDataDir = (wd_.path() / "localdata").string();
    o.shutdownTimeout = 2s;
    o.waitForShutdownSignal = [] {};
    o.fatal = [this](const std::string& msg, const Error&) { calls_->Add("fatal " + msg); };
    return o;
  }

  WorkDir wd_;
  fakes::CameraDouble camera_;
  config::Config cfg_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
};

TEST_F(ApplicationTest, InitFailuresThatEndStartUp) {
  struct Case {
    std::function<void(Script&)> set;
    std::string want;
  };
  const Case cases[] = {
      {[](Script& s) { s.failRegistryRequester = true; }, "error creating global registration: bad registry"},
      {[](Script& s) { s.failOnboarding = true; }, "failed to create onboarding app no key"},
  };
  for (const auto& c : cases) {
    *script_ = Script{};
    c.set(*script_);
    auto app = Application::New(Opts());
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().What(), c.want);
    EXPECT_EQ(calls_->Count("EnsureDiskSetup"), 0) << "no background task after a failed init";
    EXPECT_EQ(calls_->Count("Start SD card"), 0) << "the card is started last";
  }
}

TEST_F(ApplicationTest, FreshDeviceGoesOnlineAndShutsDownInOrder) {
  int claimFailures = 2;
  script_->CheckClaim = [&]() -> Result<claims::Claims> {
    if (claimFailures-- > 0) return errors::Fail(claims::NewDeviceNotClaimedError());
    return claims::Claims{};
  };
  auto o = Opts();
  // The command arms the exit bound at the first call: before anything stops.
  // Until the stop has succeeded, each call names the fatal line of the stop
  // under way.
  Context appCtx;
  bool doneAtSignal = true;
  o.onStop = [&](const std::string& fatal, const logger::Fields&) {
    if (calls_->Count("shutdown signal") == 0) {
      calls_->Add("shutdown signal");
      doneAtSignal = appCtx.Done();
    }
    calls_->Add("stop pending: " + fatal);
  };
  auto app = Application::New(std::move(o));
  ASSERT_TRUE(app) << app.error().What();
  appCtx = (*app)->ctx();
  ASSERT_TRUE((*app)->Run());

  EXPECT_TRUE((*app)->ctx().Done()) << "Shutdown cancels the application context";
  EXPECT_EQ(calls_->Count("shutdown signal"), 1);
  EXPECT_FALSE(doneAtSignal) << "told of the signal before the application context ends";
  EXPECT_EQ(calls_->Count("Register"), 1);
  EXPECT_EQ(calls_->Count("CheckClaim"), 3);
  EXPECT_GE((*app)->backoff().Attempts(), 2u) << "each failed claim check draws a wait";
  EXPECT_EQ(calls_->Count("PostDevice"), 1);
  EXPECT_TRUE(fs::exists(wd_.path() / "flash" / "dms-registered.json"));
  EXPECT_TRUE(fs::exists(wd_.path() / "localdata" / "disk-setup.json"));
  EXPECT_EQ(calls_->Count("NewTunnelServer wss://rhp/api/v3/vexo/dev-1"), 1);
  EXPECT_EQ(calls_->Count("StartClaimedDeviceServer wss://diag wss://rda dev-1"), 1);

  // Local server first, then the tunnel and diagnostics (in either order).
  auto all = calls_->All();
  auto pos = [&](const std::string& s) { return std::find(all.begin(), all.end(), s) - all.begin(); };
  EXPECT_LT(pos("shutdown signal"), pos("LocalServer.Shutdown"));
  EXPECT_LT(pos("LocalServer.Shutdown"), pos("Tunnel.Close"));
  EXPECT_LT(pos("LocalServer.Shutdown"), pos("Diagnostics.Close"));
  EXPECT_LT(pos("Diagnostics.Close"), static_cast<long>(all.size()));
  // The fatal line pending at each step, and none once all have stopped.
  const auto server = pos("stop pending: failed to shutdown server");
  const auto tunnels = pos("stop pending: failed to shutdown one of the private rhp servers");
  const auto stopped = pos("stop pending: ");
  EXPECT_LT(server, pos("LocalServer.Shutdown"));
  EXPECT_LT(pos("LocalServer.Shutdown"), tunnels);
  EXPECT_LT(tunnels, pos("Tunnel.Close"));
  EXPECT_LT(tunnels, pos("Diagnostics.Close"));
  EXPECT_GT(stopped, pos("Tunnel.Close"));
  EXPECT_GT(stopped, pos("Diagnostics.Close"));
  EXPECT_EQ(calls_->Count("stop pending: "), 1);
  EXPECT_EQ((*app)->jobBroker()->Job(kStartupJob)->Data(), "Shutting down");
  EXPECT_EQ((*app)->jobBroker()->Job(kStartupJob)->Status(), jobmonitor::Running);
}

TEST_F(ApplicationTest, RegistrationConflictsAllowMaxPlusTwoAttempts) {
  for (int64_t max : {0, 2}) {
    calls_ = std::make_shared<Calls>();
    cfg_.DeviceRegistrationMaxAttempts = max;
    script_->Register = [this] { return errors::Fail(script_->conflict); };
    auto app = Application::New(Opts());
    ASSERT_TRUE(app);
    auto r = (*app)->Run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == script_->conflict) << "the conflict is returned unchanged";
    EXPECT_EQ(calls_->Count("Register"), max + 2) << "max " << max;
  }
}

// The pauses after a registration conflict and a failed first rotation are
// long (30 s by default); a stop during one ends it at once.
TEST_F(ApplicationTest, OnboardingPausesEndWithTheApplicationContext) {
  struct Case {
    const char* name;
    std::function<void(Script&, std::function<void()> stop)> set;
  };
  const Case cases[] = {
      {"registration conflict",
       [](Script& s, std::function<void()> stop) {
         s.Register = [&s, stop] {
           stop();
           return Result<void>(errors::Fail(s.conflict));
         };
       }},
      {"first rotation",
       [](Script& s, std::function<void()> stop) {
         s.DoOnce = [stop] {
           stop();
           return Result<void>(errors::Fail(Sentinel("cloud down")));
         };
       }},
  };
  for (const auto& c : cases) {
    *script_ = Script{};
    calls_ = std::make_shared<Calls>();
    cfg_.DeviceRegistrationConflictPauseDuration = 1h;
    cfg_.InitialPasswordRotationPauseDuration = 1h;
    Application* running = nullptr;
    std::thread stopper;
    c.set(*script_, [&] {
      if (!stopper.joinable()) stopper = std::thread([&] { running->Shutdown(); });
    });
    auto app = Application::New(Opts());
    ASSERT_TRUE(app) << c.name;
    running = app->get();
    const auto start = std::chrono::steady_clock::now();
    auto r = (*app)->Run();
    if (stopper.joinable()) stopper.join();
    EXPECT_FALSE(r) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << c.name << ": the pause outlived the stop";
  }
}

TEST_F(ApplicationTest, OtherRegistrationFailureEndsStartUpWrapped) {
  script_->Register = [] { return errors::Fail(Sentinel("failed to register: boom")); };
  auto app = Application::New(Opts());
  ASSERT_TRUE(app);
  auto r = (*app)->Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to register identity: failed to register: boom");
  EXPECT_EQ(calls_->Count("Register"), 1);
}

TEST_F(ApplicationTest, InitialRotationFailuresAllowMaxPlusTwoAttempts) {
  cfg_.InitialPasswordRotationMaxAttempts = 1;
  script_->DoOnce = [] { return errors::Fail(Sentinel("cloud down")); };
  auto app = Application::New(Opts());
  ASSERT_TRUE(app);
  auto r = (*app)->Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to perform initial password rotation: cloud down");
  EXPECT_EQ(calls_->Count("DoOnce"), 3);
  EXPECT_EQ(calls_->Count("CheckClaim"), 0);
}

TEST_F(ApplicationTest, CloudAddressesFallBackToTheSavedFile) {
  script_->FetchCloudUrls = [] { return errors::Fail(Sentinel("registry down")); };
  script_->ReadCloudUrls = [] { return config::CloudUrls{"gw", "dp", "saved-rhp", "rda", "diag", ""}; };
  auto app = Application::New(Opts());
  ASSERT_TRUE(app);
  ASSERT_TRUE((*app)->Run());
  EXPECT_EQ(calls_->Count("NewTunnelServer wss://saved-rhp/api/v3/vexo/dev-1"), 1);

  // Neither fetched nor saved: start-up ends.
  calls_ = std::make_shared<Calls>();
  script_->ReadCloudUrls = [] { return errors::Fail(Sentinel("[cloud_urls.json] has not been created")); };
  auto second = Application::New(Opts());
  ASSERT_TRUE(second);
  auto r = (*second)->Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to read configuration; [cloud_urls.json] has not been created");
}

TEST_F(ApplicationTest, CertificateRetriesAndDMSPostRetriesRepeatThePass) {
  int certFailures = 1;
  script_->RequestCertificate = [&]() -> Result<identity::IdentityResponse> {
    if (certFailures-- > 0) return errors::Fail(Sentinel("proxy down"));
    return identity::IdentityResponse{};
  };
  // Every attempt of the first post's series fails.
  script_->PostDevice = [&]() -> Result<void> {
    if (calls_->Count("PostDevice") <= 1) return errors::Fail(Sentinel("dms down"));
    return errors::Ok();
  };
  auto app = Application::New(Opts());
  ASSERT_TRUE(app);
  ASSERT_TRUE((*app)->Run());
  EXPECT_EQ(calls_->Count("RequestCertificate"), 2);
  EXPECT_EQ(calls_->Count("PostDevice"), 2);
  // Each claimed pass fetches the addresses afresh.
  EXPECT_EQ(calls_->Count("FetchCloudUrls"), 3);

  // With the marker in place a later start posts nothing.
  calls_ = std::make_shared<Calls>();
  auto again = Application::New(Opts());
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->Run());
  EXPECT_EQ(calls_->Count("PostDevice"), 0);
}

// A pass whose DMS post failed is not followed at once by the next: the passes
// wait a back-off of their own that doubles up to the start-up back-off's cap,
// and at least a busy DMS's Retry-After (within the same cap).
TEST_F(ApplicationTest, PassesAfterAFailedDMSPostAreBackedOff) {
  const auto busy = [](const std::string& retryAfter) {
    http::Header h;
    h.Set("Retry-After", retryAfter);
    return network::WithRetryAfter(Sentinel("dms busy"), 429, h);
  };
  struct Case {
    const char* name;
    std::vector<Error> failures;
    // Least and greatest gap between the posts, one per failure.
    std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> gaps;
  };
  const Case cases[] = {
      {"doubling", {Sentinel("dms down"), Sentinel("dms down"), Sentinel("dms down"), Sentinel("dms down")},
       {{40ms, 1s}, {80ms, 1s}, {160ms, 1s}, {320ms, 1500ms}}},
      {"capped", std::vector<Error>(7, Sentinel("dms down")),
       {{40ms, 1s}, {80ms, 1s}, {160ms, 1s}, {320ms, 1500ms}, {600ms, 1500ms}, {600ms, 1500ms}, {600ms, 1500ms}}},
      {"retry-after", {busy("1"), Sentinel("dms down")}, {{600ms, 1500ms}, {80ms, 1s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(wd_.path() / "flash" / "dms-registered.json");
    calls_ = std::make_shared<Calls>();
    // When each pass's post began; every attempt of the post of pass n
    // answers the n-th failure (success after the last).
    std::vector<std::chrono::steady_clock::time_point> at;
    script_->PostDevice = [&]() -> Result<void> {
      const size_t pass = calls_->Count("PostDevice");
      if (at.size() < pass) at.push_back(std::chrono::steady_clock::now());
      if (pass <= c.failures.size()) return errors::Fail(c.failures[pass - 1]);
      return errors::Ok();
    };
    auto o = Opts();
    o.dmsPassBackoff = 40ms;
    o.backoffMax = 600ms;
    auto app = Application::New(std::move(o));
    ASSERT_TRUE(app);
    ASSERT_TRUE((*app)->Run());
    ASSERT_EQ(at.size(), c.failures.size() + 1);
    for (size_t i = 0; i < c.gaps.size(); ++i) {
      const auto gap = at[i + 1] - at[i];
      EXPECT_GE(gap, c.gaps[i].first) << i;
      EXPECT_LT(gap, c.gaps[i].second) << i;
    }
  }
}

// A capability post that failed at start-up is tried again in the background
// with a back-off until it succeeds, and not after.
TEST_F(ApplicationTest, AFailedStartUpCapabilityPostIsRetriedUntilItSucceeds) {
  // The first three posts fail, each in every attempt of its series.
  script_->PostCapabilities = [this]() -> Result<void> {
    if (*script_->capabilityPosts <= 3) return errors::Fail(Sentinel("dms unreachable"));
    return errors::Ok();
  };
  auto o = Opts();
  o.dmsPassBackoff = 20ms;
  o.backoffMax = 100ms;
  std::atomic<int>& posts = *script_->capabilityPosts;
  o.waitForShutdownSignal = [&] {
    for (int i = 0; i < 500 && posts < 4; ++i) std::this_thread::sleep_for(10ms);
    // None after the one that succeeded.
    std::this_thread::sleep_for(300ms);
  };
  logger::Capture cap;
  auto app = Application::New(std::move(o));
  ASSERT_TRUE(app);
  ASSERT_TRUE((*app)->Run());
  EXPECT_EQ(posts, 4);
  EXPECT_NE(cap.Text().find("failed to post device capabilities, channels may be inconsistent until restart"),
            std::string::npos);
  EXPECT_NE(cap.Text().find("device capabilities posted to DMS after an earlier failure"), std::string::npos);
}

// A channel list the DMS could not give at start-up (busy, out of reach) is
// fetched again in the background, at least a busy DMS's Retry-After apart,
// until it comes; then the channel stores get their mapping and the health job
// starts, with start-up long over.
TEST_F(ApplicationTest, AFailedStartUpChannelListIsFetchedAgainInTheBackground) {
  const auto busy = [] {
    http::Header h;
    h.Set("Retry-After", "1");
    return network::WithRetryAfter(Sentinel("dms busy"), 503, h);
  };
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> asked;
  script_->GetChannels = [&]() -> Result<dms::K3KChannels> {
    std::lock_guard lk(mu);
    asked.push_back(std::chrono::steady_clock::now());
    if (asked.size() <= 2) return errors::Fail(busy());
    dms::K3KChannels list;
    list.Channels["ch-1"] = dms::Channel{"I0", ""};
    return list;
  };
  auto o = Opts();
  o.dmsPassBackoff = 20ms;
  o.backoffMax = 5s;
  std::shared_ptr<ServiceList> services = o.components->services;
  std::vector<std::string> healthStarts;
  for (const auto& e : services->Entries()) {
    if (e.stage == Stage::Channels) healthStarts.push_back("Start " + e.service->Name());
  }
  ASSERT_FALSE(healthStarts.empty());
  bool onlineWithout = false;
  o.waitForShutdownSignal = [&] {
    onlineWithout = calls_->Count(healthStarts.front()) == 0;
    for (int i = 0; i < 1000 && calls_->Count(healthStarts.front()) == 0; ++i) std::this_thread::sleep_for(10ms);
  };
  logger::Capture cap;
  auto app = Application::New(std::move(o));
  ASSERT_TRUE(app);
  ASSERT_TRUE((*app)->Run());
  (*app).reset();
  EXPECT_TRUE(onlineWithout) << "start-up went on without the channels";
  for (const std::string& start : healthStarts) EXPECT_EQ(calls_->Count(start), 1) << start;
  EXPECT_NE(cap.Text().find("channel configuration and health check will not be initialized"), std::string::npos);
  EXPECT_NE(cap.Text().find("channels read from DMS after an earlier failure"), std::string::npos);
  std::lock_guard lk(mu);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_GE(asked[1] - asked[0], 950ms) << "the Retry-After";
  EXPECT_GE(asked[2] - asked[1], 950ms) << "the Retry-After";
}

// A busy DMS's Retry-After (longer than the series' 1 s pause) ends each of
// start-up's DMS series at that answer: the device post, the capability post
// and the channel list each ask once, and start-up goes on (the onboarding
// loop and the background retries wait the Retry-After, within their caps),
// rather than waiting it out inside the series.
TEST_F(ApplicationTest, ABusyDMSEndsEachStartUpSeriesAtItsAnswer) {
  const auto busy = [] {
    http::Header h;
    h.Set("Retry-After", "60");
    return network::WithRetryAfter(Sentinel("dms busy"), 503, h);
  };
  std::atomic<int> devicePosts{0}, capabilityPosts{0}, channelReads{0};
  script_->PostDevice = [&]() -> Result<void> {
    if (devicePosts++ == 0) return errors::Fail(busy());
    return errors::Ok();
  };
  script_->PostCapabilities = [&]() -> Result<void> {
    if (capabilityPosts++ == 0) return errors::Fail(busy());
    return errors::Ok();
  };
  script_->GetChannels = [&]() -> Result<dms::K3KChannels> {
    if (channelReads++ == 0) return errors::Fail(busy());
    return errors::Fail(Sentinel("no channels"));
  };
  auto o = Opts();
  support::Gate online;
  o.waitForShutdownSignal = [&] { online.Open(); };
  auto app = Application::New(std::move(o));
  ASSERT_TRUE(app);
  Result<void> ran;
  std::thread run([&] { ran = (*app)->Run(); });
  // A series that waits the Retry-After holds start-up for a minute.
  const bool reached = online.Wait(std::chrono::seconds(20));
  if (!reached) (*app)->Shutdown();
  run.join();
  ASSERT_TRUE(reached) << "a start-up series waited for the busy DMS's Retry-After";
  EXPECT_TRUE(ran);
  EXPECT_EQ(calls_->Count("PostDevice"), 2) << "the busy post ends its pass";
  EXPECT_EQ(devicePosts, 2) << "one attempt a series";
  EXPECT_GE(capabilityPosts, 1);
  EXPECT_GE(channelReads, 1);
}

// A channel list that comes from the background fetch reaches every user of
// the list, as one read at start-up does: the channel mapping of the channel
// stores, the health job (which starts over it) and the channel ids that the
// services started before it (the manifest requests) read at each use.
TEST_F(ApplicationTest, AChannelListReadInTheBackgroundReachesEveryUserOfIt) {
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "read in the background" : "read at start-up");
    calls_ = std::make_shared<Calls>();
    std::atomic<int> reads{0};
    script_->GetChannels = [&]() -> Result<dms::K3KChannels> {
      if (late && reads++ < 6) return errors::Fail(Sentinel("dms unreachable"));  // the whole start-up series
      dms::K3KChannels list;
      list.Channels["ch-a"] = dms::Channel{"I0", "m-a"};
      list.Channels["ch-b"] = dms::Channel{"I1", "m-b"};
      return list;
    };
    auto o = Opts();
    o.dmsPassBackoff = 1ms;
    channel::Stores stores = o.components->channels;
    channel::InitConfigStores(stores, {"I0", "I1"});
    std::shared_ptr<ServiceList> services = o.components->services;
    std::shared_ptr<FakeService> health, orchestration;
    for (const auto& e : services->Entries()) {
      auto fake = std::dynamic_pointer_cast<FakeService>(e.service);
      if (!fake) continue;
      if (e.stage == Stage::Channels && !health) health = fake;
      if (e.stage == Stage::Cloud && !orchestration) orchestration = fake;
    }
    ASSERT_TRUE(health && orchestration);
    o.waitForShutdownSignal = [&] {
      (void)support::Eventually([&] { return health->Seen().has_value(); });
    };
    logger::Capture cap;
    auto app = Application::New(std::move(o));
    ASSERT_TRUE(app);
    ASSERT_TRUE((*app)->Run());
    (*app).reset();

    const std::vector<std::string> want = {"ch-a", "ch-b"};
    ASSERT_TRUE(health->Seen());
    EXPECT_EQ(health->Seen()->channels.AllChannelIDs(), want) << "the health job's list";
    auto [primary, mapped] = stores.channels->GetByDMSChannel("ch-a");
    EXPECT_TRUE(mapped);
    EXPECT_EQ(primary, (channel::ChannelConfig{"ch-a", "I0", true}));
    auto [second, mappedSecond] = stores.recordings->GetByDMSChannel("ch-b");
    EXPECT_TRUE(mappedSecond);
    EXPECT_EQ(second.CameraID, 2) << "the recording store maps the second channel to I1";
    ASSERT_TRUE(orchestration->Seen());
    ASSERT_TRUE(orchestration->Seen()->channelIDs);
    EXPECT_EQ(orchestration->Seen()->channelIDs->Get(), want) << "the ids the manifest requests name";
    EXPECT_EQ(cap.Text().find("channels read from DMS after an earlier failure") != std::string::npos, late);
  }
}

// Each background try of the channel list is one request, and a failed try one
// warning; a refusal for good (a 4xx other than 401 and 429, an answer that is
// no channel list) ends the fetch with one error line, whether start-up's
// series or a background try met it.
TEST_F(ApplicationTest, TheBackgroundChannelFetchAsksOnceATryAndEndsAtARefusalForGood) {
  const std::string refused = "the DMS refused the channel list, not asking for it again until the next start";
  const std::string read = "channels read from DMS after an earlier failure";
  const Error down = Sentinel("dms unreachable");
  const auto status = [](int code) { return Sentinel("unexpected status code from service").WithHttpStatus(code); };
  const Error undecodable = dms::UndecodableChannelAnswer(Sentinel("json: cannot unmarshal array"));
  struct Case {
    const char* name;
    Error startUp;             // every attempt of start-up's series
    std::vector<Error> tries;  // the background tries' answers, then the list
    bool wantRefused;
  };
  const Case cases[] = {
      {"refused at start-up", status(404), {}, true},
      {"refused by a try", down, {down, status(403)}, true},
      {"no channel list", down, {undecodable}, true},
      {"a refused token and a busy DMS", down, {status(401), status(429), status(500)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_ = std::make_shared<Calls>();
    std::atomic<size_t> attempts{0};
    script_->GetChannels = [&]() -> Result<dms::K3KChannels> {
      const size_t series = static_cast<size_t>(calls_->Count("GetChannels"));  // 1: start-up's
      ++attempts;
      if (series == 1) return errors::Fail(c.startUp);
      if (series - 2 < c.tries.size()) return errors::Fail(c.tries[series - 2]);
      dms::K3KChannels list;
      list.Channels["ch-a"] = dms::Channel{"I0", "m-a"};
      return list;
    };
    auto o = Opts();
    o.dmsPassBackoff = 1ms;
    logger::Capture cap;
    o.waitForShutdownSignal = [&] {
      (void)support::Eventually([&] {
        const std::string text = cap.Text();
        return text.find(refused) != std::string::npos || text.find(read) != std::string::npos;
      });
      // No try after the refusal (the next would come within the back-off's 4 ms cap).
      std::this_thread::sleep_for(200ms);
    };
    auto app = Application::New(std::move(o));
    ASSERT_TRUE(app);
    ASSERT_TRUE((*app)->Run());
    (*app).reset();

    const size_t tries = c.tries.size() + (c.wantRefused ? 0 : 1);
    EXPECT_EQ(calls_->Count("GetChannels"), static_cast<int>(1 + tries));
    EXPECT_EQ(attempts, 6 + tries) << "start-up's series of 6, then one request a try";
    size_t refusals = 0, warnings = 0, retrying = 0;
    for (const std::string& line : cap.Lines()) {
      if (line.find(refused) != std::string::npos) ++refusals;
      if (line.find("\tfailed to get channels\t") != std::string::npos) {
        EXPECT_EQ(line.rfind("WARN\t", 0), 0u) << line;
        ++warnings;
      }
      if (line.find("request failed, retrying") != std::string::npos) ++retrying;
    }
    EXPECT_EQ(refusals, c.wantRefused ? 1u : 0u);
    EXPECT_EQ(warnings, c.wantRefused && !c.tries.empty() ? c.tries.size() - 1 : c.tries.size())
        << "one warning a failed try";
    EXPECT_EQ(retrying, 6u) << "only start-up's series logs its attempts";
    EXPECT_EQ(cap.Text().find(read) != std::string::npos, !c.wantRefused);
  }
}

// A background channel fetch that succeeds as the stop begins starts no
// service: the stop has taken its list of the services started, and a service
// started after that would never be stopped.
TEST_F(ApplicationTest, AChannelListThatComesAsTheStopBeginsStartsNoService) {
  support::Gate tryBegan;
  std::atomic<bool> stopSeen{false};
  script_->GetChannels = [&]() -> Result<dms::K3KChannels> {
    if (calls_->Count("GetChannels") == 1) return errors::Fail(Sentinel("dms unreachable"));
    tryBegan.Open();
    // The answer comes once the stop has taken its list (it closes the local
    // server after that).
    stopSeen = support::Eventually([&] { return calls_->Count("LocalServer.Shutdown") > 0; });
    dms::K3KChannels list;
    list.Channels["ch-a"] = dms::Channel{"I0", "m-a"};
    return list;
  };
  auto o = Opts();
  o.dmsPassBackoff = 1ms;
  o.waitForShutdownSignal = [&] { (void)tryBegan.Wait(); };
  auto app = Application::New(std::move(o));
  ASSERT_TRUE(app);
  ASSERT_TRUE((*app)->Run());
  (*app).reset();  // joins the fetch and whatever it started
  ASSERT_TRUE(stopSeen);

  const auto all = calls_->All();
  const auto stop = std::find(all.begin(), all.end(), "LocalServer.Shutdown");
  ASSERT_NE(stop, all.end());
  for (auto it = stop; it != all.end(); ++it) EXPECT_NE(it->rfind("Start ", 0), 0u) << *it << " after the stop began";
}

// An unclaimed device asks again at the back-off's pace, but no sooner than a
// busy registry's Retry-After.
TEST_F(ApplicationTest, ABusyClaimPollWaitsForItsRetryAfter) {
  std::vector<std::chrono::steady_clock::time_point> asked;
  script_->CheckClaim = [&]() -> Result<claims::Claims> {
    asked.push_back(std::chrono::steady_clock::now());
    if (asked.size() == 1) {
      http::Header h;
      h.Set("Retry-After", "1");
      return errors::Fail(network::WithRetryAfter(Sentinel("registry busy"), 503, h));
    }
    if (asked.size() == 2) return errors::Fail(claims::NewDeviceNotClaimedError());
    return claims::Claims{};
  };
  auto o = Opts();
  o.backoffInitial = 1ms;
  o.backoffMax = 5s;
  auto app = Application::New(std::move(o));
  ASSERT_TRUE(app);
  ASSERT_TRUE((*app)->Run());
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_GE(asked[1] - asked[0], 950ms) << "the Retry-After";
  EXPECT_LT(asked[2] - asked[1], 900ms) << "the back-off alone";
}

// A capability post the DMS refuses for good (a 4xx other than 401 and 429)
// ends the background retry, whether the start-up post or a retry got it; a
// refused token or a busy DMS is retried until the post succeeds.
TEST_F(ApplicationTest, ACapabilityPostRefusedForGoodEndsTheRetry) {
  const std::string refused = "the DMS refused the device capabilities, not posting them again until they change";
  const std::string retried = "device capabilities posted to DMS after an earlier failure";
  struct Case {
    const char* name;
    std::vector<int> failures;  // statuses of the posts that fail, in order (0: no answer)
    int wantPosts;
    const std::string* wantLine;
  };
  const Case cases[] = {
      {"refused at start-up", {400}, 1, &refused},
      {"refused by a retry", {0, 403}, 2, &refused},
      {"a refused token", {0, 401}, 3, &retried},
      {"a busy DMS", {429, 503}, 3, &retried},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_ = std::make_shared<Calls>();
    script_->capabilityPosts->store(0);
    // Every attempt of the i-th post answers alike.
    script_->PostCapabilities = [&]() -> Result<void> {
      const size_t i = static_cast<size_t>(*script_->capabilityPosts - 1);
      if (i >= c.failures.size()) return errors::Ok();
      Error e = Sentinel("dms says no");
      return errors::Fail(c.failures[i] == 0 ? e : e.WithHttpStatus(c.failures[i]));
    };
    auto o = Opts();
    o.dmsPassBackoff = 5ms;
    o.backoffMax = 20ms;
    logger::Capture cap;
    // Up once the retry has ended, either way.
    o.waitForShutdownSignal = [&] {
      for (int i = 0; i < 3000; ++i) {
        const std::string text = cap.Text();
        if (text.find(refused) != std::string::npos || text.find(retried) != std::string::npos) return;
        std::this_thread::sleep_for(10ms);
      }
    };
    auto app = Application::New(std::move(o));
    ASSERT_TRUE(app);
    ASSERT_TRUE((*app)->Run());
    EXPECT_EQ(script_->capabilityPosts->load(), c.wantPosts);
    const std::string text = cap.Text();
    EXPECT_NE(text.find(*c.wantLine), std::string::npos);
    EXPECT_EQ(text.find(&refused == c.wantLine ? retried : refused), std::string::npos);
    EXPECT_NE(text.find("failed to post device capabilities, channels may be inconsistent until restart"),
              std::string::npos);
  }
}

TEST_F(ApplicationTest, FirstRunDefaultsOnlyOnce) {
  struct Case {
    std::vector<std::string> dns, ntp;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"S1", "S2", "S3"}, {"P", "Q"}, {"SetDNSServer 1.1.1.1 S1 S2", "SetMaxAgeDefault 30"}},
      {{"S1", "1.1.1.1", "S2", "S3"}, {"P"}, {"SetDNSServer S1 1.1.1.1 S2 S3", "SetNTPServers 0.pool P",
                                               "SetMaxAgeDefault 30"}},
      {{}, {}, {"SetDNSServer 1.1.1.1", "SetNTPServers 0.pool 1.pool", "SetMaxAgeDefault 30"}},
  };
  for (const auto& c : cases) {
    fs::remove(wd_.path() / "localdata" / "disk-setup.json");
    calls_ = std::make_shared<Calls>();
    script_->dns = c.dns;
    script_->ntp = c.ntp;
    auto app = Application::New(Opts());
    ASSERT_TRUE(app);
    std::vector<std::string> set;
    for (const auto& s : calls_->All()) {
      if (s.rfind("Set", 0) == 0) set.push_back(s);
    }
    EXPECT_EQ(set, c.want);
    struct stat st;
    ASSERT_EQ(::stat("./localdata/disk-setup.json", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
  }
  // Marker present: nothing is set.
  calls_ = std::make_shared<Calls>();
  auto app = Application::New(Opts());
  ASSERT_TRUE(app);
  for (const auto& s : calls_->All()) EXPECT_NE(s.rfind("Set", 0), 0u) << s;
}

TEST_F(ApplicationTest, FailedShutdownStepsAreFatal) {
  script_->TunnelClose = [](const Context&) { return errors::Fail(Sentinel("stuck")); };
  auto app = Application::New(Opts());
  ASSERT_TRUE(app);
  ASSERT_TRUE((*app)->Run());
  EXPECT_EQ(calls_->Count("fatal failed to shutdown one of the private rhp servers"), 1);

  // A failed stop never tells the exit bound that the stop succeeded.
  for (const bool serverFails : {false, true}) {
    calls_ = std::make_shared<Calls>();
    script_->TunnelClose = [serverFails](const Context&) {
      return serverFails ? errors::Ok() : errors::Fail(Sentinel("stuck"));
    };
    script_->ServerShutdown = [serverFails](const Context&) {
      return serverFails ? errors::Fail(Sentinel("listener")) : errors::Ok();
    };
    auto o = Opts();
    o.onStop = [this](const std::string& fatal, const logger::Fields&) { calls_->Add("stop pending: " + fatal); };
    auto failing = Application::New(std::move(o));
    ASSERT_TRUE(failing);
    ASSERT_TRUE((*failing)->Run());
    EXPECT_EQ(calls_->Count("stop pending: "), 0) << "server fails " << serverFails;
  }

  calls_ = std::make_shared<Calls>();
  script_->TunnelClose = [](const Context&) { return errors::Ok(); };
  script_->ServerShutdown = [](const Context&) { return errors::Fail(Sentinel("listener")); };
  auto second = Application::New(Opts());
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->Run());
  EXPECT_EQ(calls_->Count("fatal failed to shutdown server"), 1);
}

TEST_F(ApplicationTest, DiskNeverReadyIsFatal) {
  script_->WaitForDiskReady = [] { return errors::Fail(Sentinel("failed to validate disk readiness status")); };
  auto app = Application::New(Opts());
  ASSERT_TRUE(app);
  EXPECT_FALSE((*app)->Run());
  EXPECT_EQ(calls_->Count("fatal failed to wait for disk to become encrypted"), 1);
  EXPECT_EQ(calls_->Count("Start password rotation"), 0);
}

TEST_F(ApplicationTest, ATaskThatNeverEndsCannotOutliveTheApplication) {
  script_->stuckTask = true;
  // The fixture's camera double runs threads: a child forked from this process
  // could inherit a lock one of them holds (the sanitizers' allocator lock, for
  // one) and hang. The child runs the test binary afresh instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto o = Opts();
        o.shutdownTimeout = 100ms;
        auto app = Application::New(std::move(o));
        if (app) app->reset();
        std::exit(0);  // not reached: the bounded join ends the process
      },
      ::testing::ExitedWithCode(1), "");
}

// A service of the online stage that keeps the publisher it was given.
class PublisherWatcher : public OnlineService {
 public:
  PublisherWatcher(std::string name, std::shared_ptr<Script> s,
                   std::vector<std::shared_ptr<events::CapabilitiesPublisher>>& seen)
      : name_(std::move(name)), s_(std::move(s)), seen_(seen) {}
  std::string Name() const override { return name_; }
  Result<void> Start(const Online& o) override {
    EXPECT_EQ(s_->capabilityPosts->load(), 1) << "the start-up post comes first";
    seen_.push_back(o.publisher);
    return errors::Ok();
  }
  Result<void> Stop(const Context&) override { return errors::Ok(); }

 private:
  std::string name_;
  std::shared_ptr<Script> s_;
  std::vector<std::shared_ptr<events::CapabilitiesPublisher>>& seen_;
};

TEST_F(ApplicationTest, OnePublisherCarriesTheStartUpPostAndEveryPush) {
  std::vector<std::shared_ptr<events::CapabilitiesPublisher>> seen;
  auto o = Opts();
  o.components->services->Add(Stage::Online, std::make_shared<PublisherWatcher>("watcher a", script_, seen));
  o.components->services->Add(Stage::Online, std::make_shared<PublisherWatcher>("watcher b", script_, seen));
  auto app = Application::New(std::move(o));
  ASSERT_TRUE(app) << app.error().What();
  ASSERT_TRUE((*app)->Run());
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  // The publisher posts through the DMS client the start-up post used.
  ASSERT_TRUE(seen[0]->Publish(Context::Background(), {}, [] {
    return Result<std::pair<capabilities::DeviceCapabilityRequest, bool>>(
        std::pair{capabilities::DeviceCapabilityRequest{}, true});
  }));
  EXPECT_EQ(script_->capabilityPosts->load(), 2);
}

// Every service of the list starts at its stage, in list order, and Shutdown
// stops them: the context-bound ones newest first, then the local server, then
// the two tunnels. A service that fails to start ends start-up there.
TEST_F(ApplicationTest, EveryServiceStartsInOrderAndStopsInReverse) {
  script_->GetChannels = []() -> Result<dms::K3KChannels> {
    dms::K3KChannels list;
    list.Channels["ch-1"] = dms::Channel{"I0", ""};
    return list;
  };
  auto o = Opts();
  std::shared_ptr<ServiceList> services = o.components->services;
  auto app = Application::New(std::move(o));
  ASSERT_TRUE(app);
  ASSERT_TRUE((*app)->Run());
  (*app).reset();  // joins the start-up task of the Channels stage (which may end after Shutdown)

  // What the list says, with the Channels stage left out of the order (it
  // starts from a task of its own) and the diagnostics tunnels recording no
  // start (the onboarding loop opens them).
  std::vector<std::string> wantStarts, wantStops;
  std::set<std::string> channels;  // the Channels stage's services
  for (Stage stage : {Stage::Init, Stage::Listening, Stage::Local, Stage::Onboarding, Stage::Channels, Stage::Secure,
                      Stage::Cloud, Stage::Online}) {
    for (const auto& e : services->Entries()) {
      if (e.stage != stage || e.service.get() == services->diagnostics()) continue;
      if (stage == Stage::Channels) {
        channels.insert(e.service->Name());
      } else {
        wantStarts.push_back("Start " + e.service->Name());
      }
    }
  }
  for (auto it = services->Entries().rbegin(); it != services->Entries().rend(); ++it) {
    if (it->closing == Closing::WithContext && it->stage != Stage::Channels) {
      wantStops.push_back("Stop " + it->service->Name());
    }
  }
  ASSERT_FALSE(channels.empty());
  ASSERT_GE(wantStarts.size(), 10u);

  std::vector<std::string> starts, stops, closes;
  for (const std::string& s : calls_->All()) {
    const size_t space = s.find(' ');
    if (space != std::string::npos && channels.count(s.substr(space + 1))) continue;
    if (s.rfind("Start ", 0) == 0) starts.push_back(s);
    if (s.rfind("Stop ", 0) == 0) stops.push_back(s);
    if (s == "LocalServer.Shutdown" || s == "Tunnel.Close" || s == "Diagnostics.Close") closes.push_back(s);
  }
  for (const std::string& name : channels) EXPECT_EQ(calls_->Count("Start " + name), 1) << name;
  EXPECT_EQ(starts, wantStarts);
  EXPECT_EQ(stops, wantStops);
  ASSERT_EQ(closes.size(), 3u);
  EXPECT_EQ(closes[0], "LocalServer.Shutdown");
  EXPECT_THAT(std::vector<std::string>(closes.begin() + 1, closes.end()),
              ::testing::UnorderedElementsAre("Tunnel.Close", "Diagnostics.Close"));
  // Every context-bound stop comes before the local server's.
  auto all = calls_->All();
  auto pos = [&](const std::string& s) { return std::find(all.begin(), all.end(), s) - all.begin(); };
  EXPECT_LT(pos(wantStops.back()), pos("LocalServer.Shutdown"));

  // A failed start ends start-up; nothing after it starts, and what started is
  // still stopped with the application.
  const std::string failing = wantStarts[wantStarts.size() - 3].substr(6);
  const std::string after = wantStarts[wantStarts.size() - 2].substr(6);
  const std::string before = wantStarts[wantStarts.size() - 4].substr(6);
  calls_ = std::make_shared<Calls>();
  script_->failStart = failing;
  auto second = Application::New(Opts());
  ASSERT_TRUE(second);
  auto r = (*second)->Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "cannot start " + failing);
  EXPECT_EQ(calls_->Count("Start " + after), 0);
  (*second).reset();
  EXPECT_EQ(calls_->Count("Stop " + failing), 0);
  EXPECT_EQ(calls_->Count("Stop " + before), 1);
  EXPECT_EQ(calls_->Count("Tunnel.Close"), 1);
}

// The identity is read once at init (the registration's id, the camera's
// serial) and the claim updates that one value, which the components built
// from it see.
TEST_F(ApplicationTest, OneDeviceIdentityUpdatedByTheClaim) {
  auto o = Opts();
  std::shared_ptr<FakeStorage> storage;
  o.components = Fakes(script_, calls_, camera_.URL(), &storage);
  auto app = Application::New(std::move(o));
  ASSERT_TRUE(app);
  ASSERT_TRUE(storage->identity_);
  EXPECT_EQ(storage->identity_->DeviceID(), "reg-1");
  EXPECT_EQ(storage->identity_->Get().SerialNumber, "S");
  ASSERT_TRUE((*app)->Run());
  const DeviceIdentity::Value v = storage->identity_->Get();
  EXPECT_EQ(v.DeviceID, "dev-1");
  EXPECT_EQ(v.OrgID, "o");
  EXPECT_EQ(v.SerialNumber, "S");
}

// The production list is in start order (its stages never go back), names each
// service once, has one first link (the local server) and closes the tunnels
// together; the device-link watcher is there only with HTTPS support.
TEST(Wiring, TheServiceListIsInStartOrder) {
  for (bool https : {false, true}) {
    SCOPED_TRACE(https);
    config::Config cfg = config::Defaults();
    cfg.EnableHTTPSSupport = https;
    const Components c = DefaultComponents(cfg);
    ASSERT_TRUE(c.device && c.camera && c.storage && c.onboarding && c.services);
    const ServiceList& list = *c.services;
    ASSERT_TRUE(list.card());
    ASSERT_TRUE(list.localServer());
    ASSERT_TRUE(list.diagnostics());
    std::set<std::string> names;
    int firsts = 0, together = 0;
    bool watcher = false;
    for (size_t i = 0; i < list.Entries().size(); ++i) {
      const auto& e = list.Entries()[i];
      if (i > 0) {
        EXPECT_LE(static_cast<int>(list.Entries()[i - 1].stage), static_cast<int>(e.stage)) << e.service->Name();
      }
      EXPECT_TRUE(names.insert(e.service->Name()).second) << e.service->Name();
      if (e.closing == Closing::First) {
        ++firsts;
        EXPECT_EQ(e.service.get(), list.localServer());
      }
      if (e.closing == Closing::Together) ++together;
      if (e.service->Name() == "device-link watcher") watcher = true;
    }
    EXPECT_EQ(firsts, 1);
    EXPECT_EQ(together, 2) << "the cloud tunnel and the diagnostics tunnels";
    EXPECT_EQ(watcher, https);
  }
}

TEST(Backoff, DoublesToItsCapAndIsShared) {
  backoff::Backoff b(500ms, 60s);
  std::vector<std::chrono::milliseconds> got;
  for (int i = 0; i < 10; ++i) got.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(b.Next()));
  EXPECT_THAT(got, ElementsAre(500ms, 1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s));
  EXPECT_EQ(b.Attempts(), 10u);
}

}  // namespace
}  // namespace vexo::application

namespace vexo::application {
namespace {

// The start-up job's text at each onboarding step, as the status page shows it.
TEST_F(ApplicationTest, TheStartUpJobNamesTheStepInProgress) {
  std::vector<std::pair<std::string, std::string>> seen;  // step, job text at that moment
  Application* app = nullptr;
  auto text = [&] { return app->jobBroker()->Job(kStartupJob)->Data(); };
  script_->Register = [&]() -> Result<void> {
    seen.emplace_back("Register", text());
    return errors::Ok();
  };
  int unclaimed = 1;
  script_->CheckClaim = [&]() -> Result<claims::Claims> {
    seen.emplace_back("CheckClaim", text());
    if (unclaimed-- > 0) return errors::Fail(claims::NewDeviceNotClaimedError());
    return claims::Claims{};
  };
  script_->RequestCertificate = [&]() -> Result<identity::IdentityResponse> {
    seen.emplace_back("RequestCertificate", text());
    return identity::IdentityResponse{};
  };
  script_->WaitForDiskReady = [&]() -> Result<void> {
    seen.emplace_back("WaitForDiskReady", text());
    return errors::Ok();
  };
  auto made = Application::New(Opts());
  ASSERT_TRUE(made) << made.error().What();
  app = made->get();
  ASSERT_TRUE((*made)->Run());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Register", "Registering Device"},
      {"CheckClaim", "Checking Claims"},
      {"CheckClaim", "Checking Claims"},
      {"RequestCertificate", "Setting Up Device"},
      {"WaitForDiskReady", "Preparing Storage"},
  };
  EXPECT_EQ(seen, want);
}

// AllowRoot is set only on firmware that needs it: a version beginning with
// "11.", an empty version, or no device information at all.
TEST_F(ApplicationTest, AllowRootIsAskedForOnlyOnFirmwareEleven) {
  struct Case {
    std::string firmware;
    bool info;
    size_t requests;
  };
  const Case cases[] = {{"12.1.0", true, 0}, {"11.11.73", true, 1}, {"", true, 1}, {"12.1.0", false, 1},
                        {"11", true, 0},     {"10.12.1", true, 0},  {"1", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firmware + (c.info ? "" : " (no device information)"));
    camera_.Log().Clear();
    script_->firmware = c.firmware;
    script_->deviceInfo = c.info;
    auto app = Application::New(Opts());
    ASSERT_TRUE(app) << app.error().What();
    size_t n = 0;
    for (const auto& r : camera_.Log().Find("GET", "/axis-cgi/applications/config.cgi")) {
      EXPECT_EQ(r.raw_query, "action=set&name=AllowRoot&value=true");
      ++n;
    }
    EXPECT_EQ(n, c.requests);
  }
}

// The storage mount point's permissions are asked for at every start; an
// answer other than 200 is logged and the start goes on.
TEST_F(ApplicationTest, StoragePermissionsAreSetAndARefusalIsOnlyLogged) {
  struct Case {
    fakes::Answer answer;
    std::string error;  // "" when set
  };
  const Case cases[] = {
      {fakes::Answer::Text("OK"), ""},
      {fakes::Answer{204, "", "", {}},
       "failed to ensure storage permissions\t{\"error\": \"[ensureStoragePermissions] failed to set "
       "Storage.S0.MountPointPermissions\"}"},
      {fakes::Answer{500, "text/plain", "busy", {}},
       "failed to ensure storage permissions\t{\"error\": \"[ensureStoragePermissions] failed to set "
       "Storage.S0.MountPointPermissions\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    camera_.On("GET", "axis-cgi/param.cgi", c.answer, fakes::CameraDouble::Access::Open);
    camera_.Log().Clear();
    logger::Capture capture;
    auto app = Application::New(Opts());
    ASSERT_TRUE(app) << app.error().What();
    auto reqs = camera_.Log().Find("GET", "/axis-cgi/param.cgi");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].raw_query, "action=update&Storage.S0.MountPointPermissions=0771");
    if (c.error.empty()) {
      EXPECT_NE(capture.Text().find("storage mount point permissions set"), std::string::npos) << capture.Text();
    } else {
      EXPECT_NE(capture.Text().find(c.error), std::string::npos) << capture.Text();
      EXPECT_EQ(capture.Text().find("storage mount point permissions set"), std::string::npos);
    }
  }
}

// Start-up backs up the passphrase through the card, once, before the services
// of the secure stage start; a backup that fails ends Run with its error, and
// nothing of that stage starts.
TEST_F(ApplicationTest, TheStartUpPassphraseBackupGoesThroughTheCard) {
  auto o = Opts();
  std::vector<std::string> secure;
  for (const auto& e : o.components->services->Entries()) {
    if (e.stage == Stage::Secure) secure.push_back("Start " + e.service->Name());
  }
  ASSERT_FALSE(secure.empty());
  auto app = Application::New(std::move(o));
  ASSERT_TRUE(app) << app.error().What();
  ASSERT_TRUE((*app)->Run());
  auto all = calls_->All();
  auto pos = [&](const std::string& s) { return std::find(all.begin(), all.end(), s) - all.begin(); };
  EXPECT_EQ(calls_->Count("BackupPassphrase"), 1);
  EXPECT_LT(pos("Start SD card"), pos("BackupPassphrase"));
  for (const std::string& start : secure) EXPECT_LT(pos("BackupPassphrase"), pos(start)) << start;

  calls_ = std::make_shared<Calls>();
  script_->BackupPassphrase = [] { return errors::Fail(Sentinel("registry down")); };
  auto failing = Application::New(Opts());
  ASSERT_TRUE(failing);
  auto r = (*failing)->Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to register encryption passphrase: registry down");
  for (const std::string& start : secure) EXPECT_EQ(calls_->Count(start), 0) << start;
}

// A camera that refuses to enable SSH ends Run with that error.
TEST_F(ApplicationTest, ACameraThatRefusesSSHEndsRun) {
  camera_.On("POST", "axis-cgi/ssh.cgi", fakes::Answer::Json(R"({"error":{"code":5,"message":"not allowed"}})"),
             fakes::CameraDouble::Access::Open);
  logger::Capture capture;
  auto app = Application::New(Opts());
  ASSERT_TRUE(app) << app.error().What();
  auto r = (*app)->Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to enable ssh configuration got error code: 5, message: not allowed");
  EXPECT_NE(capture.Text().find("failed to enable SSH"), std::string::npos);
  EXPECT_NE((*app)->jobBroker()->Job(kStartupJob)->Data(), "Ready");
}

}  // namespace
}  // namespace vexo::application
