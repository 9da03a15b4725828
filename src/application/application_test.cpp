// The lifecycle against fake components: which failures end start-up, how often
// the onboarding loop retries, the fallbacks, the first-run defaults, the SD-card
// task and the order of Shutdown. The camera is the camera double on loopback.
#include "src/application/application.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/application/standins.h"
#include "src/infrastructure/config/config.h"
#include "src/infrastructure/requester/requester.h"
#include "src/interface/capabilities/capabilities.h"
#include "src/interface/claims/claims.h"
#include "src/interface/identity/identity.h"
#include "src/jobmonitor/job_monitor.h"
#include "src/logger/logger.h"
#include "tests/fakes/camera_double.h"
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
  std::function<Result<void>()> EnsureDiskSetup = [] { return errors::Ok(); };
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
  Error conflict = Sentinel("conflict with device registration");
  Error noSD = Sentinel("no SD card detected");
};

// The one set of fakes: every slot of every group, recording into calls and
// answering from script. The camera requesters point at the camera double.
class FakeAuth : public identity::Auth {
 public:
  FakeAuth(std::shared_ptr<Script> s, std::shared_ptr<Calls> c) : s_(std::move(s)), c_(std::move(c)) {}
  class Tok : public identity::JWTProvider {
   public:
    Result<std::string> GenerateJWT(const Context&) override { return std::string("t"); }
  };
  std::string CertFilePath() override { return ""; }
  Result<std::shared_ptr<identity::JWTProvider>> CreateJWTProvider() override {
    return std::shared_ptr<identity::JWTProvider>(std::make_shared<Tok>());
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

class Server : public LocalServer {
 public:
  Server(std::shared_ptr<Script> s, std::shared_ptr<Calls> c) : s_(std::move(s)), c_(std::move(c)) {}
  Result<void> Shutdown(const Context& ctx) override {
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

class Caps : public capabilities::Manager {
 public:
  Result<capabilities::DeviceCapabilityRequest> CachedCapabilities() override {
    return capabilities::DeviceCapabilityRequest{};
  }
  capabilities::DeviceCapabilityRequest DeviceCapabilityRequest() override { return {}; }
  std::vector<std::string> GetInternalCameraIDs() override { return {}; }
  Result<capabilities::DeviceCapabilityRequest> Read(const std::string&) override {
    return capabilities::DeviceCapabilityRequest{};
  }
  Result<void> ReadAll() override { return errors::Ok(); }
  Result<void> ReadAllWithContext(const Context&) override { return errors::Ok(); }
  Result<void> Write(const capabilities::DeviceCapabilityRequest&) override { return errors::Ok(); }
};

std::string Joined(const std::string& head, const std::vector<std::string>& v) {
  std::string s = head;
  for (const auto& x : v) s += " " + x;
  return s;
}

Components Fakes(std::shared_ptr<Script> s, std::shared_ptr<Calls> c, std::string cameraURL) {
  auto camera = [cameraURL]() -> Result<RequesterPtr> {
    config::BackendConfig bc;
    bc.URL = *http::URL::Parse(cameraURL);
    auto r = requester::NewRequester(bc);
    if (!r) return errors::Fail(r.error());
    return RequesterPtr(*r);
  };
  Components f;

  f.device.NewRegistryRequester = [s, camera]() -> Result<RequesterPtr> {
    if (s->failRegistryRequester) return errors::Fail(Sentinel("bad registry"));
    return camera();
  };
  f.device.NewDeviceUsers = [s, c, camera](const Context&, RequesterPtr, Spawn spawn) -> Result<DeviceUsers> {
    if (s->stuckTask) spawn("stuck", [] { std::this_thread::sleep_for(std::chrono::hours(1)); });
    DeviceUsers u;
    u.SyncUsers = [] { return errors::Ok(); };
    u.DoOnce = [s, c](const Context&) {
      c->Add("DoOnce");
      return s->DoOnce();
    };
    u.RunLoop = [c](const Context&) { c->Add("RunLoop"); };
    u.NewCameraRequester = camera;
    return u;
  };
  f.device.NewDeviceRequesterNoAuth = camera;
  f.device.GetBasicDeviceInformation = [](const Context&, RequesterPtr, RequesterPtr) -> Result<DeviceInfo> {
    return DeviceInfo{"12.1.0", "P", "S", nullptr};
  };
  f.device.MigrationExecute = [] {};

  f.camera.NewCapabilities = [](const Local&) {
    return std::shared_ptr<capabilities::Manager>(std::make_shared<Caps>());
  };
  f.camera.CompatibilityCheck = [](const Local&) {};
  f.camera.GetDNSServers = [s](const Context&, RequesterPtr) -> Result<std::vector<std::string>> { return s->dns; };
  f.camera.SetDNSServer = [c](const Context&, RequesterPtr, const std::vector<std::string>& v) {
    c->Add(Joined("SetDNSServer", v));
    return errors::Ok();
  };
  f.camera.GetNTPServers = [s](const Context&, RequesterPtr) -> Result<std::vector<std::string>> { return s->ntp; };
  f.camera.SetNTPServers = [c](const Context&, RequesterPtr, const std::vector<std::string>& v) {
    c->Add(Joined("SetNTPServers", v));
    return errors::Ok();
  };
  f.camera.CameraWebServerIsHTTPSOnly = [] { return false; };

  f.storage.NewStorage = [s, c](RequesterPtr, RequesterPtr, std::shared_ptr<jobmonitor::Broker>) {
    Storage st;
    st.BackupPassphraseToCloud = [](const Context&) { return errors::Ok(); };
    st.disk.EnsureDiskSetup = [s, c](const Context&) {
      c->Add("EnsureDiskSetup");
      return s->EnsureDiskSetup();
    };
    st.disk.IsNoSDCardDetected = [s](const Error& e) { return e == s->noSD; };
    st.disk.WaitForDiskReady = [s](const Context&) { return s->WaitForDiskReady(); };
    st.disk.SetMaxAgeDefault = [c](const Context&, const std::string& v) {
      c->Add("SetMaxAgeDefault " + v);
      return errors::Ok();
    };
    return st;
  };

  f.onboarding.CreateOnboarding = [s, c]() -> Result<Onboarding> {
    if (s->failOnboarding) return errors::Fail(Sentinel("no key"));
    auto state = std::make_shared<OnboardingState>(OnboardingState::Unknown);
    Onboarding o;
    o.Status = [state] { return *state; };
    o.Register = [s, c, state](const Context&) {
      c->Add("Register");
      auto r = s->Register();
      if (r) *state = OnboardingState::Registered;
      return r;
    };
    o.IsRegistrationConflict = [s](const Error& e) { return e == s->conflict; };
    o.CheckClaim = [s, c, state](const Context&) {
      c->Add("CheckClaim");
      auto r = s->CheckClaim();
      if (r) *state = OnboardingState::Claimed;
      return r;
    };
    o.FetchCloudUrls = [s, c](const Context&, const std::string&) {
      c->Add("FetchCloudUrls");
      return s->FetchCloudUrls();
    };
    o.CreateAuth = [s, c](const std::string&, const claims::Claims&) -> Result<std::shared_ptr<identity::Auth>> {
      return std::shared_ptr<identity::Auth>(std::make_shared<FakeAuth>(s, c));
    };
    o.ClaimCheck = std::make_shared<Gath>();
    return o;
  };
  f.onboarding.SaveCloudUrls = [](const config::CloudUrls&) { return errors::Ok(); };
  f.onboarding.ReadCloudUrls = [s] { return s->ReadCloudUrls(); };
  f.onboarding.NewDMS = [s, c](const std::string&, std::shared_ptr<claims::Gatherer>,
                               std::shared_ptr<identity::JWTProvider>, const std::string&) {
    DMS d;
    d.PostDeviceWithRetry = [s, c](const Context&, const utils::RetryConfig&) {
      c->Add("PostDevice");
      return s->PostDevice();
    };
    d.PostCapabilitiesWithRetry = [](const Context&, const capabilities::DeviceCapabilityRequest&,
                                     const utils::RetryConfig&) { return errors::Ok(); };
    d.GetChannels = [](const Context&, const utils::RetryConfig&) -> Result<dms::K3KChannels> {
      return errors::Fail(Sentinel("no channels"));
    };
    return d;
  };

  f.local.StartServer = [s, c](const LocalServerConfig&) -> Result<std::shared_ptr<LocalServer>> {
    return std::shared_ptr<LocalServer>(std::make_shared<Server>(s, c));
  };
  f.local.StartLowerFrequencyChecker = [](const Local&) {};

  f.online.StartHealthJob = [](const Online&, const std::vector<std::string>&, const std::vector<std::string>&) {};
  f.online.VerifyCriticalFiles = [] { return errors::Ok(); };
  f.online.NewOrchestrator = [](const Online&) {
    Orchestrator o;
    o.Run = [](const Context&) {};
    return o;
  };
  f.online.TunnelRoutes = [](const Online&, const Orchestrator&) {
    return http::Handler([](http::ResponseWriter&, http::Request&) {});
  };
  f.online.NewTunnelServer = [s, c](const std::string& host, std::function<Result<std::string>()>, http::Handler) {
    c->Add("NewTunnelServer " + host);
    auto [closed, cancel] = context::WithCancel(Context::Background());
    TunnelServer t;
    t.ListenAndServe = [closed = closed] {
      closed.Wait();
      return Sentinel("server is closed");
    };
    // Serving "in the background" ends when the tunnel is closed, as the real
    // one's does.
    auto onEnd = std::make_shared<std::function<void(Error)>>();
    t.Start = [onEnd](std::function<void(Error)> fn) { *onEnd = std::move(fn); };
    t.Close = [s, c, cancel = cancel, onEnd](const Context& ctx) {
      c->Add("Tunnel.Close");
      cancel();
      if (auto fn = std::exchange(*onEnd, nullptr)) fn(Sentinel("server is closed"));
      return s->TunnelClose(ctx);
    };
    return t;
  };
  f.online.EnableFileLogging = [] { return errors::Ok(); };
  f.online.StartDeviceChecker = [](const Online&) {};
  f.online.StartEventsCheck = [](const Online&) {};
  f.online.StartIPChangedEventService = [](const Online&) { return errors::Ok(); };
  f.online.StartRecordingEventService = [](const Online&) { return errors::Ok(); };
  f.online.StartDeviceLinkWatcher = [](const Online&, const capabilities::DeviceCapabilityRequest&) {};

  f.diagnostics.NewDiagnostics = [s, c] {
    Diagnostics d;
    d.StartUnclaimedDeviceServer = [c](std::shared_ptr<identity::KeyHandler>, LocalServer*) {
      c->Add("StartUnclaimedDeviceServer");
    };
    d.StartClaimedDeviceServer = [c](const Context&, const std::string& diag, const std::string& rda,
                                     const std::string& id, std::shared_ptr<identity::KeyHandler>, LocalServer*) {
      c->Add("StartClaimedDeviceServer " + diag + " " + rda + " " + id);
    };
    d.Close = [s, c](const Context& ctx) {
      c->Add("Diagnostics.Close");
      return s->DiagnosticsClose(ctx);
    };
    return d;
  };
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
    config::Set(cfg_);
  }
  void TearDown() override { config::Set(config::Defaults()); }

  // Options whose shutdown signal is "at once" and whose fatal steps are recorded.
  Application::Options Opts() {
    Application::Options o;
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
  }
}

TEST_F(ApplicationTest, FreshDeviceGoesOnlineAndShutsDownInOrder) {
  int claimFailures = 2;
  script_->CheckClaim = [&]() -> Result<claims::Claims> {
    if (claimFailures-- > 0) return errors::Fail(claims::NewDeviceNotClaimedError());
    return claims::Claims{};
  };
  auto app = Application::New(Opts());
  ASSERT_TRUE(app) << app.error().What();
  ASSERT_TRUE((*app)->Run());

  EXPECT_TRUE((*app)->ctx().Done()) << "Shutdown cancels the application context";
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
  EXPECT_LT(pos("LocalServer.Shutdown"), pos("Tunnel.Close"));
  EXPECT_LT(pos("LocalServer.Shutdown"), pos("Diagnostics.Close"));
  EXPECT_LT(pos("Diagnostics.Close"), static_cast<long>(all.size()));
  EXPECT_EQ((*app)->jobBroker()->Job(kStartupJob)->Data(), "Shutting down");
  EXPECT_EQ((*app)->jobBroker()->Job(kStartupJob)->Status(), jobmonitor::Running);
}

TEST_F(ApplicationTest, OnePublisherCarriesTheStartUpPostAndEveryPush) {
  auto posts = std::make_shared<std::atomic<int>>(0);
  Application::Options opts = Opts();
  auto newDMS = opts.components->onboarding.NewDMS;
  opts.components->onboarding.NewDMS = [newDMS, posts](const std::string& a, std::shared_ptr<claims::Gatherer> g,
                                                      std::shared_ptr<identity::JWTProvider> t, const std::string& b) {
    DMS d = newDMS(a, std::move(g), std::move(t), b);
    d.PostCapabilitiesWithRetry = [posts](const Context&, const capabilities::DeviceCapabilityRequest&,
                                          const utils::RetryConfig&) {
      ++*posts;
      return errors::Ok();
    };
    return d;
  };
  std::vector<std::shared_ptr<events::CapabilitiesPublisher>> seen;
  opts.components->online.StartIPChangedEventService = [&](const Online& o) {
    EXPECT_EQ(posts->load(), 1) << "the start-up post comes first";
    seen.push_back(o.publisher);
    return errors::Ok();
  };
  opts.components->online.StartRecordingEventService = [&](const Online& o) {
    seen.push_back(o.publisher);
    return errors::Ok();
  };
  auto app = Application::New(std::move(opts));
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
  EXPECT_EQ(posts->load(), 2);
}

TEST_F(ApplicationTest, RegistrationConflictsAllowMaxPlusTwoAttempts) {
  for (int64_t max : {0, 2}) {
    calls_ = std::make_shared<Calls>();
    cfg_.DeviceRegistrationMaxAttempts = max;
    config::Set(cfg_);
    script_->Register = [this] { return errors::Fail(script_->conflict); };
    auto app = Application::New(Opts());
    ASSERT_TRUE(app);
    auto r = (*app)->Run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == script_->conflict) << "the conflict is returned unchanged";
    EXPECT_EQ(calls_->Count("Register"), max + 2) << "max " << max;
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
  config::Set(cfg_);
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
  int certFailures = 1, postFailures = 1;
  script_->RequestCertificate = [&]() -> Result<identity::IdentityResponse> {
    if (certFailures-- > 0) return errors::Fail(Sentinel("proxy down"));
    return identity::IdentityResponse{};
  };
  script_->PostDevice = [&]() -> Result<void> {
    if (postFailures-- > 0) return errors::Fail(Sentinel("dms down"));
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

TEST_F(ApplicationTest, DiskSetupRetriesWithTheBackoffUntilNoCard) {
  std::atomic<int> n{0};
  script_->EnsureDiskSetup = [&]() -> Result<void> {
    if (++n < 3) return errors::Fail(Sentinel("camera busy"));
    return errors::Fail(script_->noSD);
  };
  auto app = Application::New(Opts());
  ASSERT_TRUE(app);
  for (int i = 0; i < 500 && n.load() < 3; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(n.load(), 3);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(n.load(), 3) << "no card: the task ends";
  EXPECT_EQ((*app)->backoff().Attempts(), 2u);
}

TEST_F(ApplicationTest, FailedShutdownStepsAreFatal) {
  script_->TunnelClose = [](const Context&) { return errors::Fail(Sentinel("stuck")); };
  auto app = Application::New(Opts());
  ASSERT_TRUE(app);
  ASSERT_TRUE((*app)->Run());
  EXPECT_EQ(calls_->Count("fatal failed to shutdown one of the private rhp servers"), 1);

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
  EXPECT_EQ(calls_->Count("RunLoop"), 0);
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

// The production wiring leaves no slot empty, and what it serves by a stand-in is
// exactly the not-built list, each announced once however often it is wired.
TEST(Wiring, EverySlotIsFilledAndTheStandInsAreTheNotBuiltListAnnouncedOnce) {
  logger::Capture capture;
  const Components c = DefaultComponents();
  (void)DefaultComponents();

  const std::pair<const char*, bool> slots[] = {
      {"device.NewRegistryRequester", bool(c.device.NewRegistryRequester)},
      {"device.NewDeviceUsers", bool(c.device.NewDeviceUsers)},
      {"device.NewDeviceRequesterNoAuth", bool(c.device.NewDeviceRequesterNoAuth)},
      {"device.GetBasicDeviceInformation", bool(c.device.GetBasicDeviceInformation)},
      {"device.MigrationExecute", bool(c.device.MigrationExecute)},
      {"camera.NewCapabilities", bool(c.camera.NewCapabilities)},
      {"camera.CompatibilityCheck", bool(c.camera.CompatibilityCheck)},
      {"camera.GetDNSServers", bool(c.camera.GetDNSServers)},
      {"camera.SetDNSServer", bool(c.camera.SetDNSServer)},
      {"camera.GetNTPServers", bool(c.camera.GetNTPServers)},
      {"camera.SetNTPServers", bool(c.camera.SetNTPServers)},
      {"camera.CameraWebServerIsHTTPSOnly", bool(c.camera.CameraWebServerIsHTTPSOnly)},
      {"storage.NewStorage", bool(c.storage.NewStorage)},
      {"onboarding.CreateOnboarding", bool(c.onboarding.CreateOnboarding)},
      {"onboarding.SaveCloudUrls", bool(c.onboarding.SaveCloudUrls)},
      {"onboarding.ReadCloudUrls", bool(c.onboarding.ReadCloudUrls)},
      {"onboarding.NewDMS", bool(c.onboarding.NewDMS)},
      {"local.StartServer", bool(c.local.StartServer)},
      {"local.StartLowerFrequencyChecker", bool(c.local.StartLowerFrequencyChecker)},
      {"online.StartHealthJob", bool(c.online.StartHealthJob)},
      {"online.VerifyCriticalFiles", bool(c.online.VerifyCriticalFiles)},
      {"online.NewOrchestrator", bool(c.online.NewOrchestrator)},
      {"online.TunnelRoutes", bool(c.online.TunnelRoutes)},
      {"online.NewTunnelServer", bool(c.online.NewTunnelServer)},
      {"online.EnableFileLogging", bool(c.online.EnableFileLogging)},
      {"online.StartDeviceChecker", bool(c.online.StartDeviceChecker)},
      {"online.StartEventsCheck", bool(c.online.StartEventsCheck)},
      {"online.StartIPChangedEventService", bool(c.online.StartIPChangedEventService)},
      {"online.StartRecordingEventService", bool(c.online.StartRecordingEventService)},
      {"online.StartDeviceLinkWatcher", bool(c.online.StartDeviceLinkWatcher)},
      {"diagnostics.NewDiagnostics", bool(c.diagnostics.NewDiagnostics)},
  };
  for (const auto& [name, filled] : slots) EXPECT_TRUE(filled) << name;

  std::vector<std::string> announced;
  for (const std::string& line : capture.Lines()) {
    if (line.find("component not built yet, using a stand-in") == std::string::npos) continue;
    // The field's value: the run of name characters after "component".
    size_t at = line.find("component", line.find("stand-in"));
    ASSERT_NE(at, std::string::npos) << line;
    at = line.find_first_of("abcdefghijklmnopqrstuvwxyz", at + std::strlen("component"));
    const size_t end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at);
    announced.push_back(line.substr(at, end - at));
  }
  std::vector<std::string> listed = standin::NotBuilt();
  std::sort(announced.begin(), announced.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(announced, listed);
}

TEST(Backoff, DoublesToItsCapAndIsShared) {
  Backoff b(500ms, 60s);
  std::vector<std::chrono::milliseconds> got;
  for (int i = 0; i < 10; ++i) got.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(b.NextBackOff()));
  EXPECT_THAT(got, ElementsAre(500ms, 1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s));
  EXPECT_EQ(b.Attempts(), 10u);
}

}  // namespace
}  // namespace vexo::application
