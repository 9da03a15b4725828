// The lifecycle against fake components: which failures end start-up, how often
// the onboarding loop retries, the fallbacks, the first-run defaults, the SD-card
// task and the order of Shutdown. The camera is the camera double on loopback.
#include "src/application/application.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/infrastructure/requester/requester.h"
#include "src/logger/logger.h"
#include "tests/fakes/camera_double.h"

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
  WorkDir() {
    char tmpl[] = "/tmp/vexo-app-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    old_ = fs::current_path();
    fs::create_directories(path_ / "localdata");
    fs::create_directories(path_ / "flash");
    fs::current_path(path_);
  }
  ~WorkDir() {
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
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

class FakeFactory : public Factory {
 public:
  FakeFactory(std::shared_ptr<Script> s, std::shared_ptr<Calls> c, std::string cameraURL)
      : s_(std::move(s)), c_(std::move(c)), cameraURL_(std::move(cameraURL)) {}

  class Onb : public Onboarding {
   public:
    Onb(FakeFactory* f) : f_(f) {}
    OnboardingState Status() override { return state; }
    Result<void> Register(const Context&) override {
      f_->c_->Add("Register");
      auto r = f_->s_->Register();
      if (r) state = OnboardingState::Registered;
      return r;
    }
    bool IsRegistrationConflict(const Error& e) const override { return e == f_->s_->conflict; }
    Result<claims::Claims> CheckClaim(const Context&) override {
      f_->c_->Add("CheckClaim");
      auto r = f_->s_->CheckClaim();
      if (r) state = OnboardingState::Claimed;
      return r;
    }
    Result<config::CloudUrls> FetchCloudUrls(const Context&, const std::string&) override {
      f_->c_->Add("FetchCloudUrls");
      return f_->s_->FetchCloudUrls();
    }
    Result<std::shared_ptr<identity::Auth>> CreateAuth(const std::string&, const claims::Claims&) override;
    std::shared_ptr<claims::Gatherer> ClaimCheck() override { return gatherer; }
    std::shared_ptr<identity::KeyHandler> DeviceKeyHandler() override { return nullptr; }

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
    std::shared_ptr<Gath> gatherer = std::make_shared<Gath>();
    OnboardingState state = OnboardingState::Unknown;
    FakeFactory* f_;
  };

  class FakeAuth : public identity::Auth {
   public:
    FakeAuth(FakeFactory* f) : f_(f) {}
    class Tok : public identity::JWTProvider {
     public:
      Result<std::string> GenerateJWT(const Context&) override { return std::string("t"); }
    };
    std::string CertFilePath() override { return ""; }
    Result<std::shared_ptr<identity::JWTProvider>> CreateJWTProvider() override {
      return std::shared_ptr<identity::JWTProvider>(std::make_shared<Tok>());
    }
    bool Exists() override { return f_->s_->certificateExists; }
    Result<identity::CertificateInfo> GetCertificateInfo() override { return identity::CertificateInfo{}; }
    void MangerCertificate(const Context&) override { f_->c_->Add("MangerCertificate"); }
    Result<void> RemoveCertificate() override { return errors::Ok(); }
    Result<identity::IdentityResponse> RequestCertificate() override {
      f_->c_->Add("RequestCertificate");
      return f_->s_->RequestCertificate();
    }
    Result<void> SaveCertificate(const identity::IdentityResponse&) override {
      f_->s_->certificateExists = true;
      return errors::Ok();
    }
    FakeFactory* f_;
  };

  class Users : public DeviceUsers {
   public:
    Users(FakeFactory* f) : f_(f) {}
    Result<void> SyncUsers() override { return errors::Ok(); }
    Result<void> DoOnce(const Context&) override {
      f_->c_->Add("DoOnce");
      return f_->s_->DoOnce();
    }
    void RunLoop(const Context&) override { f_->c_->Add("RunLoop"); }
    FakeFactory* f_;
  };
  class Pass : public Passphrase {
   public:
    Result<void> BackupToCloud(const Context&) override { return errors::Ok(); }
  };
  class FakeDisk : public Disk {
   public:
    FakeDisk(FakeFactory* f) : f_(f) {}
    Result<void> EnsureDiskSetup(const Context&) override {
      f_->c_->Add("EnsureDiskSetup");
      return f_->s_->EnsureDiskSetup();
    }
    bool IsNoSDCardDetected(const Error& e) const override { return e == f_->s_->noSD; }
    Result<void> WaitForDiskReady(const Context&) override { return f_->s_->WaitForDiskReady(); }
    Result<void> SetMaxAgeDefault(const Context&, const std::string& v) override {
      f_->c_->Add("SetMaxAgeDefault " + v);
      return errors::Ok();
    }
    FakeFactory* f_;
  };
  class Diag : public Diagnostics {
   public:
    Diag(FakeFactory* f) : f_(f) {}
    void StartUnclaimedDeviceServer(std::shared_ptr<identity::KeyHandler>, LocalServer*) override {
      f_->c_->Add("StartUnclaimedDeviceServer");
    }
    void StartClaimedDeviceServer(const Context&, const std::string& diag, const std::string& rda,
                                  const std::string& id, std::shared_ptr<identity::KeyHandler>,
                                  LocalServer*) override {
      f_->c_->Add("StartClaimedDeviceServer " + diag + " " + rda + " " + id);
    }
    Result<void> Close(const Context& c) override {
      f_->c_->Add("Diagnostics.Close");
      return f_->s_->DiagnosticsClose(c);
    }
    FakeFactory* f_;
  };
  class Server : public LocalServer {
   public:
    Server(FakeFactory* f) : f_(f) {}
    Result<void> Shutdown(const Context& c) override {
      f_->c_->Add("LocalServer.Shutdown");
      return f_->s_->ServerShutdown(c);
    }
    std::string ListeningAddress() const override { return "127.0.0.1:0 (http)"; }
    std::tuple<std::string, bool, bool> StatusListenerAddr() const override { return {"", false, false}; }
    void SetAuthHandle(std::shared_ptr<identity::Auth>) override { f_->c_->Add("SetAuthHandle"); }
    FakeFactory* f_;
  };
  class FakeDMS : public DMS {
   public:
    FakeDMS(FakeFactory* f) : f_(f) {}
    Result<void> PostDeviceWithRetry(const Context&, const utils::RetryConfig&) override {
      f_->c_->Add("PostDevice");
      return f_->s_->PostDevice();
    }
    Result<void> PostCapabilitiesWithRetry(const Context&, const capabilities::DeviceCapabilityRequest&,
                                           const utils::RetryConfig&) override {
      return errors::Ok();
    }
    Result<DMSChannels> GetChannels(const Context&, const utils::RetryConfig&) override {
      return errors::Fail(Sentinel("no channels"));
    }
    FakeFactory* f_;
  };
  class Orch : public Orchestrator {
   public:
    void Run(const Context&) override {}
  };
  class Tunnel : public TunnelServer {
   public:
    Tunnel(FakeFactory* f) : f_(f) {}
    Error ListenAndServe() override {
      closed_.Wait();
      return Sentinel("server is closed");
    }
    void Start(std::function<void(Error)> onEnd) override {
      serving_ = std::thread([this, onEnd = std::move(onEnd)] { onEnd(ListenAndServe()); });
    }
    ~Tunnel() override {
      cancel_();
      if (serving_.joinable()) serving_.join();
    }
    Result<void> Close(const Context& c) override {
      f_->c_->Add("Tunnel.Close");
      cancel_();
      return f_->s_->TunnelClose(c);
    }
    FakeFactory* f_;
    std::pair<Context, CancelFunc> pair_ = context::WithCancel(Context::Background());
    Context closed_ = pair_.first;
    CancelFunc cancel_ = pair_.second;
    std::thread serving_;
  };

  Result<RequesterPtr> Camera() {
    config::BackendConfig bc;
    bc.URL = *http::URL::Parse(cameraURL_);
    auto r = requester::NewRequester(bc);
    if (!r) return errors::Fail(r.error());
    return RequesterPtr(*r);
  }

  Result<RequesterPtr> GlobalRegistrationRequest() override {
    if (s_->failRegistryRequester) return errors::Fail(Sentinel("bad registry"));
    return Camera();
  }
  Result<std::shared_ptr<DeviceUsers>> NewIdentityManagement(const Context&, RequesterPtr, Spawn spawn) override {
    if (s_->stuckTask) spawn("stuck", [] { std::this_thread::sleep_for(std::chrono::hours(1)); });
    return std::shared_ptr<DeviceUsers>(std::make_shared<Users>(this));
  }
  Result<RequesterPtr> NewDeviceRequester(DeviceUsers&) override { return Camera(); }
  Result<RequesterPtr> NewDeviceRequesterNoAuth() override { return Camera(); }
  std::shared_ptr<Passphrase> NewPassphraseManager(RequesterPtr, RequesterPtr) override {
    return std::make_shared<Pass>();
  }
  Result<DeviceInfo> GetBasicDeviceInformation(const Context&, RequesterPtr, RequesterPtr) override {
    return DeviceInfo{"12.1.0", "P", "S"};
  }
  std::shared_ptr<capabilities::Manager> NewCapabilities(const Context&, RequesterPtr, std::mutex&) override;
  void CompatibilityCheck(const Context&, RequesterPtr, const std::optional<DeviceInfo>&) override {}
  void MigrationExecute() override {}
  Result<std::vector<std::string>> GetDNSServers(const Context&, RequesterPtr) override { return s_->dns; }
  Result<void> SetDNSServer(const Context&, RequesterPtr, const std::vector<std::string>& v) override {
    std::string s = "SetDNSServer";
    for (const auto& x : v) s += " " + x;
    c_->Add(s);
    return errors::Ok();
  }
  Result<std::vector<std::string>> GetNTPServers(const Context&, RequesterPtr) override { return s_->ntp; }
  Result<void> SetNTPServers(const Context&, RequesterPtr, const std::vector<std::string>& v) override {
    std::string s = "SetNTPServers";
    for (const auto& x : v) s += " " + x;
    c_->Add(s);
    return errors::Ok();
  }
  Result<std::shared_ptr<Onboarding>> CreateOnboarding() override {
    if (s_->failOnboarding) return errors::Fail(Sentinel("no key"));
    onb_ = std::make_shared<Onb>(this);
    return std::shared_ptr<Onboarding>(onb_);
  }
  std::shared_ptr<Disk> NewDisk(RequesterPtr, std::shared_ptr<Passphrase>,
                                std::shared_ptr<jobmonitor::Broker>) override {
    return std::make_shared<FakeDisk>(this);
  }
  std::shared_ptr<Diagnostics> NewDiagnostics() override { return std::make_shared<Diag>(this); }
  Result<std::shared_ptr<LocalServer>> StartServer(const LocalServerConfig&) override {
    return std::shared_ptr<LocalServer>(std::make_shared<Server>(this));
  }
  bool CameraWebServerIsHTTPSOnly() override { return false; }
  void StartLowerFrequencyChecker(const Context&, RequesterPtr, Spawn) override {}
  Result<void> SaveCloudUrls(const config::CloudUrls&) override { return errors::Ok(); }
  Result<config::CloudUrls> ReadCloudUrls() override { return s_->ReadCloudUrls(); }
  std::shared_ptr<DMS> NewDMS(const std::string&, std::shared_ptr<claims::Gatherer>,
                              std::shared_ptr<identity::JWTProvider>, const std::string&) override {
    return std::make_shared<FakeDMS>(this);
  }
  Result<void> VerifyCriticalFiles() override { return errors::Ok(); }
  void StartHealthJob(const Context&, std::shared_ptr<identity::JWTProvider>, const config::CloudUrls&,
                      const std::vector<std::string>&, const std::vector<std::string>&, RequesterPtr,
                      Spawn) override {}
  std::shared_ptr<Orchestrator> NewOrchestrator(const Context&, const config::CloudUrls&,
                                                std::shared_ptr<identity::JWTProvider>, const claims::Claims&,
                                                std::shared_ptr<Onboarding>, const std::vector<std::string>&,
                                                RequesterPtr, std::shared_ptr<jobmonitor::Broker>, Spawn) override {
    return std::make_shared<Orch>();
  }
  http::Handler TunnelRoutes(RequesterPtr, std::shared_ptr<capabilities::Manager>,
                             std::shared_ptr<Orchestrator>) override {
    return [](http::ResponseWriter&, http::Request&) {};
  }
  std::unique_ptr<TunnelServer> NewTunnelServer(const std::string& host, std::function<Result<std::string>()>,
                                                http::Handler) override {
    c_->Add("NewTunnelServer " + host);
    return std::make_unique<Tunnel>(this);
  }
  Result<void> EnableFileLogging() override { return errors::Ok(); }
  void StartDeviceChecker(const Context&, RequesterPtr, RequesterPtr, std::mutex&, Spawn) override {}
  void StartEventsCheck(const Context&, std::shared_ptr<Onboarding>, std::shared_ptr<identity::Auth>, RequesterPtr,
                        Spawn) override {}
  Result<void> StartIPChangedEventService(const Context&, RequesterPtr, std::shared_ptr<capabilities::Manager>,
                                          std::shared_ptr<DMS>, Spawn) override {
    return errors::Ok();
  }
  Result<void> StartRecordingEventService(const Context&, RequesterPtr, std::shared_ptr<capabilities::Manager>,
                                          std::shared_ptr<DMS>, Spawn) override {
    return errors::Ok();
  }
  void StartDeviceLinkWatcher(const Context&, std::shared_ptr<capabilities::Manager>, std::shared_ptr<DMS>,
                              const capabilities::DeviceCapabilityRequest&, Spawn) override {}

  std::shared_ptr<Script> s_;
  std::shared_ptr<Calls> c_;
  std::string cameraURL_;
  std::shared_ptr<Onb> onb_;
};

Result<std::shared_ptr<identity::Auth>> FakeFactory::Onb::CreateAuth(const std::string&, const claims::Claims&) {
  return std::shared_ptr<identity::Auth>(std::make_shared<FakeAuth>(f_));
}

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
std::shared_ptr<capabilities::Manager> FakeFactory::NewCapabilities(const Context&, RequesterPtr, std::mutex&) {
  return std::make_shared<Caps>();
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
    o.factory = std::make_unique<FakeFactory>(script_, calls_, camera_.URL());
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

TEST(Backoff, DoublesToItsCapAndIsShared) {
  Backoff b(500ms, 60s);
  std::vector<std::chrono::milliseconds> got;
  for (int i = 0; i < 10; ++i) got.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(b.NextBackOff()));
  EXPECT_THAT(got, ElementsAre(500ms, 1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s));
  EXPECT_EQ(b.Attempts(), 10u);
}

}  // namespace
}  // namespace vexo::application
