// The production wiring: every component built once, with its options filled
// from the settings here, and the long-lived services listed in start order.
// This file and start-up are the only readers of the settings.
//
// Adding a service: write it in its own folder, then add one class here (its
// Start and Stop over the component) and one line in Services() at its stage.
#include "src/application/wiring.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "lib/platform/http/http.h"
#include "lib/platform/task/periodic.h"
#include "lib/wstunnel/server/server.h"
#include "src/application/compatibility.h"
#include "src/application/device_checker/device_checker.h"
#include "src/application/device_requester.h"
#include "src/application/device_users.h"
#include "src/application/diagnostics/diagnostics_management.h"
#include "src/application/disk_setup.h"
#include "src/application/event_checker.h"
#include "src/application/events/services.h"
#include "src/application/health/job.h"
#include "src/application/health/probes.h"
#include "src/application/lower_frequency_checker/lower_frequency_checker.h"
#include "src/application/migration/migration.h"
#include "src/application/onboarding/coordinator.h"
#include "src/application/onboarding/global_registry.h"
#include "src/application/orchestration/orchestrator.h"
#include "src/controller/diagnostics_routes.h"
#include "src/controller/log_files.h"
#include "src/controller/rhp_controller.h"
#include "src/controller/server.h"
#include "src/infrastructure/acap/package_manager.h"
#include "src/infrastructure/apidiscovery/apidiscovery.h"
#include "src/infrastructure/config/channel/capabilities_sources.h"
#include "src/infrastructure/config/channel/channel.h"
#include "src/infrastructure/config/config.h"
#include "src/infrastructure/config/device/action/action.h"
#include "src/infrastructure/config/device/device_config.h"
#include "src/infrastructure/diagnostics/diagnostics.h"
#include "src/infrastructure/dms/cached_client.h"
#include "src/infrastructure/dms/dms.h"
#include "src/infrastructure/dns/dns.h"
#include "src/infrastructure/endpoints/endpoints.h"
#include "src/infrastructure/identitymanager/user_identity.h"
#include "src/infrastructure/ntp/ntp.h"
#include "src/infrastructure/passphrase/passphrase.h"
#include "src/infrastructure/recordings/recordings.h"
#include "src/infrastructure/requester/requester.h"
#include "src/infrastructure/sd/sd.h"
#include "src/infrastructure/status/status.h"
#include "src/infrastructure/utils/cloud_urls.h"
#include "src/infrastructure/utils/device_id.h"
#include "src/infrastructure/utils/device_info.h"
#include "src/infrastructure/utils/file_checks.h"
#include "src/interface/claims/claims.h"
#include "src/interface/identity/identity.h"
#include "src/logger/logger.h"
#include "src/models/axis_capabilities/device_link.h"
#include "src/models/axis_capabilities/manager.h"

namespace vexo::application {

namespace {


// ---------------------------------------------------------------------------
// What init builds.

class DeviceParts : public Requesters {
 public:
  struct Options {
    std::string FlashLocation;
    storage::FlashPermissions Permissions;  // the migration's permission reset
    onboarding::RegistryOptions Registry;   // the registry requester
    identitymanager::CameraAccess Camera;   // the camera requesters and the password probe
    std::string DeviceDefaultPassword;      // the device users' initial password (a secret)
  };
  explicit DeviceParts(Options o) : o_(std::move(o)) {}
  Result<RequesterPtr> NewRegistryRequester(std::shared_ptr<const DeviceIdentity> identity) override {
    auto r = onboarding::GlobalRegistrationRequest(o_.Registry, [identity] { return identity->DeviceID(); });
    if (!r) return errors::Fail(r.error());
    return RequesterPtr(*r);
  }
  Result<std::shared_ptr<DeviceUsers>> NewDeviceUsers(const Context& ctx, RequesterPtr registry,
                                                      std::shared_ptr<const DeviceIdentity> identity) override {
    identitymanager::UserIdentityManagement::Options uo;
    uo.flashLocation = o_.FlashLocation;
    uo.defaultPassword = o_.DeviceDefaultPassword;
    uo.camera = o_.Camera;
    uo.deviceIDFunc = [identity] { return identity->DeviceID(); };
    return application::NewDeviceUsers(ctx, std::move(registry), std::move(uo));
  }
  Result<RequesterPtr> NewDeviceRequesterNoAuth() override {
    auto r = application::NewDeviceRequesterNoAuth(o_.Camera);
    if (!r) return errors::Fail(r.error());
    return RequesterPtr(*r);
  }
  Result<DeviceInfo> GetBasicDeviceInformation(const Context& ctx, RequesterPtr camera, RequesterPtr noAuth) override {
    auto info = utils::GetBasicDeviceInformation(ctx, camera.get(), noAuth.get());
    if (!info) return errors::Fail(info.error());
    auto record = std::make_shared<const utils::BasicDeviceInformation>(std::move(*info));
    const utils::PropertyList& p = record->Data.propertyList;
    return DeviceInfo{p.Version, p.ProdNbr, p.SerialNumber, record};
  }
  std::string ReadDeviceID() override { return utils::GetDeviceID(o_.FlashLocation); }
  void MigrationExecute() override {
    migration::Options o;
    o.permissions = [p = o_.Permissions] { return p; };
    migration::ExecuteWith(o);
  }

 private:
  const Options o_;
};

// Camera configuration and capabilities: the capabilities manager, the DNS and
// NTP clients and the compatibility check.
class CameraParts : public CameraSettings {
 public:
  struct Options {
    bool EnableHTTPSSupport = false;  // the device link's scheme
    std::string VideoManagerAPI;      // the live-stream restart's host and port
    // The compatibility report's lists.
    std::string SupportedFirmwareVersions;
    std::string OutdatedFirmwareVersions;
    std::string CertifiedDeviceModels;
  };
  CameraParts(Options o, channel::Stores stores, std::shared_ptr<axis_capabilities::WebServerProbes> probes)
      : o_(std::move(o)), stores_(std::move(stores)), probes_(std::move(probes)) {}
  Result<std::vector<std::string>> GetDNSServers(const Context& ctx, RequesterPtr camera) override {
    return dns::GetDNSServers(ctx, *camera);
  }
  Result<void> SetDNSServer(const Context& ctx, RequesterPtr camera, const std::vector<std::string>& servers) override {
    return dns::SetDNSServer(ctx, *camera, servers);
  }
  Result<std::vector<std::string>> GetNTPServers(const Context& ctx, RequesterPtr camera) override {
    auto got = ntp::GetNTPServersAndSync(ctx, *camera);
    if (!got) return errors::Fail(got.error());
    return std::move(got->first);
  }
  Result<void> SetNTPServers(const Context& ctx, RequesterPtr camera,
                             const std::vector<std::string>& servers) override {
    return ntp::SetNTPServers(ctx, *camera, servers);
  }

  std::shared_ptr<capabilities::Manager> NewCapabilities(const Local& l) override {
    axis_capabilities::ManagerOptions o;
    o.ctx = l.ctx;
    o.req = l.camera;
    o.profileLock = l.profileLock;
    o.defaultConfig = l.defaultConfig;
    o.deviceProviders = axis_capabilities::getDeviceCapabilityProviders(o_.EnableHTTPSSupport, probes_);
    o.videoManagerAPI = o_.VideoManagerAPI;
    // Without an API list (discovery failed) the optics API is tried.
    o.discovery = apis_->Get(l.ctx, *l.camera);
    o.recordings = recordings::Camera();
    o.recordingConfigs = stores_.recordings;
    o.channels = stores_.channels;
    o.removeActionRule = action::RemoveActionRule;
    o.addActionRule = action::AddActionRule;
    auto m = axis_capabilities::NewAxisCapabilitiesManager(std::move(o));
    std::vector<std::string> ids = m->GetInternalCameraIDs();
    if (!ids.empty()) {
      logger::Debug("initializing config stores with internal camera IDs", {logger::Strings("internalCameraIDs", ids)});
      channel::InitConfigStores(stores_, ids);
    }
    if (auto r = m->ReadAllWithContext(l.ctx); !r) {
      logger::Error("failed to read capabilities during application startup", {logger::Err(r.error())});
    }
    return m;
  }

  void CompatibilityCheck(const Local& l) override {
    std::function<Result<bool>()> usersSynced;
    if (l.users) usersSynced = [u = l.users] { return u->AreUsersSynced(); };
    const utils::BasicDeviceInformation* info = l.info ? l.info->record.get() : nullptr;
    CompatibilityOption readers = [this](compatibilityChecker& c) {
      c.supportedFirmware = o_.SupportedFirmwareVersions;
      c.outdatedFirmware = o_.OutdatedFirmwareVersions;
      c.certifiedModels = o_.CertifiedDeviceModels;
      c.recordings = recordings::Camera();
      c.getActionRules = [](const Context& ctx, Requester& r) -> Result<void> {
        auto got = action::GetActionRules(ctx, r);
        if (!got) return errors::Fail(got.error());
        return errors::Ok();
      };
      c.getAcapServices = [](const Context& ctx, Requester& r) -> Result<std::vector<AcapService>> {
        auto got = status::GetAcapsServicesStatus(ctx, r);
        if (!got) return errors::Fail(got.error());
        std::vector<AcapService> out;
        for (const auto& s : *got) out.push_back({s.Name, s.Version});
        return out;
      };
    };
    (void)NewCompatibilityChecker(l.ctx, l.camera, l.capabilities, usersSynced, info, apis_->Get(l.ctx, *l.camera),
                                  {readers})
        ->Check();
  }

 private:
  const Options o_;
  const channel::Stores stores_;
  const std::shared_ptr<axis_capabilities::WebServerProbes> probes_;
  // The camera's API list, asked once and shared by the capabilities manager
  // and the compatibility check.
  std::shared_ptr<apidiscovery::Once> apis_ = std::make_shared<apidiscovery::Once>();
};

// The SD-card passphrase keeper and the disk set-up over the same keeper.
class StorageParts : public StorageGroup {
 public:
  explicit StorageParts(std::string flashLocation) : flashLocation_(std::move(flashLocation)) {}
  std::shared_ptr<Storage> NewStorage(RequesterPtr camera, RequesterPtr gr, std::shared_ptr<jobmonitor::Broker> broker,
                                      std::shared_ptr<const DeviceIdentity> identity) override {
    passphrase::ManagerOptions o;
    o.deviceIDFunc = [identity] { return identity->DeviceID(); };
    return std::make_shared<Disk>(camera, passphrase::NewPassphraseManager(camera, gr, std::move(o)),
                                  std::move(broker), flashLocation_);
  }

 private:
  class Disk : public Storage {
   public:
    Disk(RequesterPtr camera, std::shared_ptr<passphrase::PassphraseManager> keeper,
         std::shared_ptr<jobmonitor::Broker> broker, std::string flashLocation)
        : camera_(std::move(camera)),
          keeper_(std::move(keeper)),
          broker_(std::move(broker)),
          flashLocation_(std::move(flashLocation)) {}
    Result<void> BackupPassphraseToCloud(const Context& ctx) override { return keeper_->BackupToCloud(ctx); }
    Result<void> EnsureDiskSetup(const Context& ctx) override {
      return application::EnsureDiskSetup(ctx, *camera_, *keeper_, *broker_);
    }
    bool IsNoSDCardDetected(const Error& err) override { return err == ErrNoSDCardDetected(); }
    Result<void> WaitForDiskReady(const Context& ctx) override {
      return application::WaitForDiskReady(ctx, *camera_, *broker_);
    }
    Result<void> SetMaxAgeDefault(const Context& ctx, const std::string& maxAge) override {
      return application::SetMaxAgeDefault(ctx, *camera_, maxAge);
    }
    Result<void> VerifyCriticalFiles() override { return utils::VerifyCriticalFiles(flashLocation_); }
    Result<void> EnableFileLogging() override { return logger::EnableFileLogging(); }

   private:
    RequesterPtr camera_;
    std::shared_ptr<passphrase::PassphraseManager> keeper_;
    std::shared_ptr<jobmonitor::Broker> broker_;
    const std::string flashLocation_;
  };
  const std::string flashLocation_;
};

// Registration, claim, certificate and the cloud's device service.
class OnboardingParts : public OnboardingGroup {
 public:
  explicit OnboardingParts(onboarding::Coordinator::Options o) : o_(std::move(o)) {}
  Result<std::shared_ptr<Onboarding>> CreateOnboarding(std::shared_ptr<const DeviceIdentity> identity) override {
    onboarding::Coordinator::Options o = o_;
    o.deviceID = [identity] { return identity->DeviceID(); };
    auto created = onboarding::CreateOnboarding(std::move(o));
    if (!created) return errors::Fail(created.error());
    return std::shared_ptr<Onboarding>(std::make_shared<Coordinator>(*created));
  }
  Result<void> SaveCloudUrls(const config::CloudUrls& urls) override { return utils::SaveCloudUrls(urls); }
  Result<config::CloudUrls> ReadCloudUrls() override { return utils::ReadCloudUrls(); }
  std::shared_ptr<DMS> NewDMS(const std::string& gatewayURL, std::shared_ptr<claims::Gatherer> claims,
                              std::shared_ptr<identity::JWTProvider> tokens) override {
    std::shared_ptr<dms::DMS> d = dms::NewDMS(gatewayURL, std::move(claims), std::move(tokens));
    return std::make_shared<Client>(
        d, dms::NewCachedClient(d, files::JoinPath(o_.registry.FlashLocation, "channels.json")));
  }

 private:
  class Coordinator : public Onboarding {
   public:
    explicit Coordinator(std::shared_ptr<onboarding::Coordinator> c) : c_(std::move(c)) {}
    OnboardingState Status() override { return static_cast<OnboardingState>(static_cast<int>(c_->Status())); }
    Result<void> Register(const Context& ctx) override { return c_->Register(ctx); }
    bool IsRegistrationConflict(const Error& err) override { return err == onboarding::ErrRegistrationConflict(); }
    Result<claims::Claims> CheckClaim(const Context& ctx) override { return c_->CheckClaim(ctx); }
    Result<config::CloudUrls> FetchCloudUrls(const Context& ctx) override {
      return c_->FetchCloudUrls(ctx);
    }
    Result<std::shared_ptr<identity::Auth>> CreateAuth(const std::string& deviceProxyURL,
                                                       const claims::Claims& cl) override {
      return c_->CreateAuth(c_->DeviceKeyHandler, deviceProxyURL, cl);
    }
    std::shared_ptr<claims::Gatherer> ClaimCheck() override { return c_->ClaimCheck; }
    std::shared_ptr<identity::KeyHandler> DeviceKeyHandler() override { return c_->DeviceKeyHandler; }

   private:
    std::shared_ptr<onboarding::Coordinator> c_;
  };
  class Client : public DMS {
   public:
    Client(std::shared_ptr<dms::DMS> d, std::shared_ptr<dms::CachedClient> cached)
        : d_(std::move(d)), cached_(std::move(cached)) {}
    Result<void> PostDeviceWithRetry(const Context& ctx, const utils::RetryConfig& rc) override {
      return d_->PostDeviceWithRetry(ctx, rc);
    }
    Result<void> PostCapabilitiesWithRetry(const Context& ctx, const capabilities::DeviceCapabilityRequest& doc,
                                           const utils::RetryConfig& rc) override {
      return d_->PostCapabilitiesWithRetry(ctx, doc, rc);
    }
    Result<dms::K3KChannels> GetChannels(const Context& ctx, const utils::RetryConfig& rc) override {
      return cached_->GetChannels(ctx, rc);
    }

   private:
    std::shared_ptr<dms::DMS> d_;
    std::shared_ptr<dms::CachedClient> cached_;
  };
  const onboarding::Coordinator::Options o_;
};

// ---------------------------------------------------------------------------
// The services, in the order Services() lists them.

// A service whose work the application context's end stops: Stop has nothing
// left to do.
class ContextBound : public OnlineService {
 public:
  Result<void> Stop(const Context&) override { return errors::Ok(); }
};

// The local status server with the diagnostics routes and the log handlers.
class StatusServer : public LocalServer {
 public:
  struct Options {
    std::string ListenAddr;
    std::string HTTPSListenAddr;
    bool EnableHTTPSSupport = false;
    bool HTTPEnabled = false;
    bool HTTPSEnabled = false;
    std::string TLSCertPath;
    std::string TLSKeyPath;
    std::string FlashRoot;
    infrastructure_diagnostics::Options Diagnostics;  // the diagnostics routes' checks
    bool EnableStatusPageLogs = false;
    double RateLimit = 0;
    int RateBurst = 0;
    storage::FlashPermissions FlashPermissions;
    status::Settings Status;  // the status page's lists, links and thresholds
  };
  StatusServer(Options o, std::shared_ptr<channel::RecordingStore> recordings,
               std::shared_ptr<axis_capabilities::WebServerProbes> probes)
      : o_(std::move(o)), recordings_(std::move(recordings)), probes_(std::move(probes)) {}

  std::string Name() const override { return "local server"; }
  Result<void> Start(const Local& o) override {
    auto r = start(o);
    if (!r) {
      Error err = Errorf("error creating server: %v", r.error());
      logger::Error("failed to start Public UI API", {logger::Err(err)});
      return errors::Fail(err);
    }
    return r;
  }
  Result<void> Stop(const Context& ctx) override { return s_ ? s_->Shutdown(ctx) : errors::Ok(); }
  std::string ListeningAddress() const override { return s_ ? s_->ListeningAddress() : std::string(); }
  std::tuple<std::string, bool, bool> StatusListenerAddr() const override {
    return s_ ? s_->StatusListenerAddr() : std::tuple<std::string, bool, bool>{};
  }
  void SetAuthHandle(std::shared_ptr<identity::Auth> auth) override {
    if (s_) s_->SetAuthHandler(std::move(auth));
  }

 private:
  Result<void> start(const Local& o) {
    bool httpOn = true;
    bool httpsOn = false;
    if (o_.EnableHTTPSSupport) {
      httpOn = o_.HTTPEnabled;
      httpsOn = o_.HTTPSEnabled;
      if (httpOn && httpsOn && probes_->CameraWebServerIsHTTPSOnly()) {
        logger::Info("camera web server is HTTPS-only; disabling vexo plain-HTTP listener",
                     {logger::String("address", o_.ListenAddr)});
        httpOn = false;
      }
    }
    controller::ServerConfig sc;
    sc.ListenAddr = o_.ListenAddr;
    sc.HTTPSListenAddr = o_.HTTPSListenAddr;
    sc.HTTPEnabled = httpOn;
    sc.HTTPSEnabled = httpsOn;
    sc.TLSCertPath = o_.TLSCertPath;
    sc.TLSKeyPath = o_.TLSKeyPath;
    sc.FlashRoot = o_.FlashRoot;
    sc.EnableHTTPSSupport = o_.EnableHTTPSSupport;
    sc.EnableStatusPageLogs = o_.EnableStatusPageLogs;
    sc.RateLimit = o_.RateLimit;
    sc.RateBurst = o_.RateBurst;
    sc.FlashPermissions = o_.FlashPermissions;
    if (o.onboarding) {
      sc.ClaimCheck = o.onboarding->ClaimCheck();
      sc.DeviceKeyHandler = o.onboarding->DeviceKeyHandler();
    }
    sc.Req = o.camera;
    if (o.info && o.info->record) sc.BasicDeviceInfo = *o.info->record;
    sc.JobBroker = o.jobBroker;
    status::Sources sources = status::SystemSources();
    sources.deviceID = [identity = o.identity] { return identity ? identity->DeviceID() : std::string(); };
    sources.recordings = recordings::Camera();
    sources.recordingConfigs = recordings_;
    sources.settings = o_.Status;

    sc.StatusSources = std::move(sources);
    controller::MountDiagnostics(sc.Diagnostics, std::make_shared<controller::DeviceDiagnosticsController>(o.camera, o_.Diagnostics));
    // The log handlers are the tunnel's own.
    sc.Logs.changeLogLevel = controller::LogLevelHandler();
    sc.Logs.getLogs = controller::LogsHandler();
    sc.Logs.getLogFile = controller::LogFileHandler();
    auto s = controller::startServer(std::move(sc));
    if (!s) return errors::Fail(s.error());
    s_ = std::move(*s);
    return errors::Ok();
  }

  const Options o_;
  const std::shared_ptr<channel::RecordingStore> recordings_;
  const std::shared_ptr<axis_capabilities::WebServerProbes> probes_;
  std::unique_ptr<controller::Server> s_;
};

// The lower-frequency checker: a pass every period, the first at once.
class LowerFrequencyChecker : public LocalService {
 public:
  explicit LowerFrequencyChecker(std::chrono::nanoseconds frequency) : frequency_(frequency) {}
  std::string Name() const override { return "lower-frequency checker"; }
  Result<void> Start(const Local& o) override {
    lower_frequency_checker::Options lo;
    lo.actions.GetActionRules = [](const Context& ctx, devicerequester::Requester& r) {
      return action::GetActionRules(ctx, r);
    };
    lo.actions.GetRecordsToSDCard = [](const Context& ctx,
                                       devicerequester::Requester& r) -> Result<std::map<std::string, bool>> {
      auto configs = action::GetActionConfigurations(ctx, r);
      if (!configs) return errors::Fail(configs.error());
      std::map<std::string, bool> out;
      for (const auto& [id, c] : *configs) out[id] = c.RecordsToSDCard();
      return out;
    };
    loop_ = lower_frequency_checker::Start(o.ctx, frequency_, o.camera, std::move(lo));
    return errors::Ok();
  }
  Result<void> Stop(const Context&) override {
    loop_.Stop();
    return errors::Ok();
  }

 private:
  const std::chrono::nanoseconds frequency_;
  task::Periodic loop_;
};

// The diagnostics tunnels; the local server is the status listener source.
class Diagnostics : public DiagnosticsTunnels {
 public:
  explicit Diagnostics(application_diagnostics::ManagementOptions o) : dm_(std::move(o)) {}
  std::string Name() const override { return "diagnostics tunnels"; }
  // The onboarding loop opens the tunnels.
  Result<void> Start(const Local&) override { return errors::Ok(); }
  Result<void> Stop(const Context& ctx) override { return dm_.Close(ctx); }
  void StartUnclaimedDeviceServer(const std::string& deviceID, std::shared_ptr<identity::KeyHandler> keys,
                                  LocalServer* status) override {
    dm_.StartUnclaimedDeviceServer(deviceID, std::move(keys), source(status));
  }
  void StartClaimedDeviceServer(const Context& ctx, const std::string& diagnosticsURL, const std::string& rdaURL,
                                const std::string& deviceID, std::shared_ptr<identity::KeyHandler> keys,
                                LocalServer* status) override {
    dm_.StartClaimedDeviceServer(ctx, diagnosticsURL, rdaURL, deviceID, std::move(keys), source(status));
  }

 private:
  // The local server as the status listener source of the tunnels.
  class StatusSource : public application_diagnostics::StatusListenerSource {
   public:
    explicit StatusSource(LocalServer* s) : s_(s) {}
    std::tuple<std::string, bool, bool> StatusListenerAddr() const override { return s_->StatusListenerAddr(); }

   private:
    LocalServer* s_;
  };
  application_diagnostics::StatusListenerSource* source(LocalServer* s) {
    if (!s) return nullptr;
    std::lock_guard l(mu_);
    auto& src = sources_[s];
    if (!src) src = std::make_unique<StatusSource>(s);
    return src.get();
  }

  std::mutex mu_;
  std::map<LocalServer*, std::unique_ptr<StatusSource>> sources_;
  // Last: it goes first, before the sources its service may still read.
  application_diagnostics::DiagnosticsManagement dm_;
};

// The channel health job: a check pass every update period (the first at once,
// which also sends) and a send pass every send period, each period counted from
// the end of the pass before, on the runtime's periodic helper. Only the
// channels with a recording configuration are watched.
class HealthJob : public OnlineService {
 public:
  struct Options {
    health::Job::Options Job;
    std::vector<health_check::ACAPHealthChecker> Checkers;
  };
  HealthJob(Options o, std::shared_ptr<const channel::RecordingStore> recordings)
      : o_(std::move(o)), recordings_(std::move(recordings)) {}
  std::string Name() const override { return "health job"; }
  Result<void> Start(const Online& o) override {
    const std::vector<std::string> ids = o.channels.AllChannelIDs();
    if (ids.empty()) {
      logger::Error("health check exiting, no channels found");
      return errors::Ok();
    }
    std::vector<health::ChannelConfig> channels;
    for (const std::string& id : ids) {
      auto [rec, found] = recordings_->GetByDMSChannel(id);
      if (found) {
        channels.push_back({id, rec.RecordingRuleName});
        continue;
      }
      std::vector<std::string> available;
      if (auto all = recordings_->GetAll()) {
        for (const auto& [internal, _] : *all) available.push_back(internal);
      }
      logger::Warn("no recording rule found for DMS channel, skipping",
                   {logger::String("dms_channel_id", id), logger::Strings("available_internal_ids", available),
                    logger::Int("recording_configs_count", static_cast<int64_t>(available.size()))});
    }
    if (channels.empty()) {
      logger::Error("health check exiting, no valid channel configs");
      return errors::Ok();
    }
    health::Job::Options jo = o_.Job;
    jo.Recordings = recordings::Camera();
    auto job = std::make_shared<health::Job>(health::NewBatchStatusSender(o.tokens, {o.urls->ApiGatewayURL()}),
                                             health::NewLocalServiceProbe(o_.Checkers), o.camera, channels,
                                             std::move(jo));
    std::lock_guard l(mu_);
    job_ = job;
    job->Start(o.ctx);
    return errors::Ok();
  }
  Result<void> Stop(const Context&) override {
    std::shared_ptr<health::Job> job;
    {
      std::lock_guard l(mu_);
      job = job_;
    }
    if (job) job->Stop();
    return errors::Ok();
  }

 private:
  const Options o_;
  const std::shared_ptr<const channel::RecordingStore> recordings_;
  std::mutex mu_;
  std::shared_ptr<health::Job> job_;
};

// The certificate refresh of the device's certificate (a paced job of the
// certificate handler, bound to the context).
class CertificateRefresh : public ContextBound {
 public:
  std::string Name() const override { return "certificate refresh"; }
  Result<void> Start(const Online& o) override {
    o.auth->MangerCertificate(o.ctx);
    return errors::Ok();
  }
};

// The orchestrator of the camera's other applications and the package manager
// it drives: built for the tunnel routes, run with the online services, read by
// the device checker.
struct Orchestration {
  Orchestration(acap::Settings p, orchestration::OrchestratorSettings o)
      : packageSettings(std::move(p)), settings(std::move(o)) {}

  const acap::Settings packageSettings;
  const orchestration::OrchestratorSettings settings;
  std::mutex mu;
  std::shared_ptr<orchestration::Orchestrator> orchestrator;
  std::shared_ptr<acap::PackageManager> packages;

  void Build(const Online& o) {
    logger::Info("starting orchestrator");
    auto pm = acap::NewPackageManager(o.camera, packageSettings);
    Spawn spawn = o.spawn;
    auto orch = orchestration::NewOrchestrator(
        o.onboarding->ClaimCheck(),
        orchestration::NewManifestManager(o.urls->ApiGatewayURL(), o.tokens, *o.claims, o.channelIDs,
                                          settings.FlashLocation),
        o.jobBroker, pm, settings, [spawn](std::function<void()> fn) { spawn("orchestrator", std::move(fn)); });
    std::lock_guard l(mu);
    packages = std::move(pm);
    orchestrator = std::move(orch);
  }
  std::shared_ptr<orchestration::Orchestrator> Get() {
    std::lock_guard l(mu);
    return orchestrator;
  }
  std::shared_ptr<acap::PackageManager> Packages() {
    std::lock_guard l(mu);
    return packages;
  }
};

// The cloud tunnel server with the tunnel routes (and the orchestrator they
// reach, built first).
class CloudTunnel : public OnlineService {
 public:
  CloudTunnel(std::shared_ptr<Orchestration> orch, std::shared_ptr<const channel::RecordingStore> recordings,
              std::shared_ptr<const channel::ChannelStore> channels)
      : orch_(std::move(orch)), recordings_(std::move(recordings)), channels_(std::move(channels)) {}
  std::string Name() const override { return "cloud tunnel"; }
  Result<void> Start(const Online& o) override {
    orch_->Build(o);
    auto s = std::make_shared<wstunnel_server::Server>(application_diagnostics::UseTunnelWorkers({
        .RHPHost = o.urls->RhpURL() + http::PathClean(endpoints::CloudTunnel(o.claims->ID)),
        .TokenFunc = [tokens = o.tokens]() -> Result<std::string> {
          return tokens->GenerateJWT(Context::Background());
        },
        .Handler = routes(o),
        .Log = logger::Get(),
        // The capability snapshot never waits behind requests that wait on the camera.
        .FromMemory = controller::RHPController::AnsweredFromMemory,
    }));
    {
      std::lock_guard l(mu_);
      s_ = s;
    }
    s->Start([ctx = o.ctx](Error err) {
      // Close ends the loop with "server is closed"; that is no failure to start.
      if (err && !ctx.Done()) logger::Error("failed to start rhp server", {logger::Err(err)});
    });
    return errors::Ok();
  }
  Result<void> Stop(const Context& ctx) override {
    std::shared_ptr<wstunnel_server::Server> s;
    {
      std::lock_guard l(mu_);
      s = s_;
    }
    if (!s) return errors::Ok();
    if (auto r = s->Close(ctx); !r) return errors::Fail(Errorf("failed to close private server: %w", r.error()));
    return errors::Ok();
  }

 private:
  // The tunnel routes and the log-file routes.
  http::Handler routes(const Online& o) {
    controller::RHPController::Options ro;
    ro.Requester = o.camera;
    ro.CameraConfig = o.defaultConfig;
    ro.CapManager = o.capabilities;
    ro.Channels = channels_;
    if (auto orch = orch_->Get()) {
      ro.ManifestOrchestrator = std::make_shared<controller::ManualOrchestratorOf<orchestration::Orchestrator>>(orch);
    }
    ro.OldestRecording = [](const Context& ctx, devicerequester::Requester& req,
                            const std::string& source) -> Result<int64_t> {
      auto r = recordings::GetOldestRecording(ctx, req, source);
      if (!r) return errors::Fail(r.error());
      return r->StartTime;
    };
    ro.Warnings = std::make_shared<channel::StoreWarningSources>(
        [](const Context& ctx, devicerequester::Requester& req) -> Result<int64_t> {
          auto disk = sd::GetSDInfo(ctx, req);
          if (!disk) return errors::Fail(disk.error());
          return disk->TotalSize;
        },
        recordings_);
    http::Router router = controller::RHPController(std::move(ro)).PrivateRoutes();
    return http::Handler([router](http::ResponseWriter& w, http::Request& req) { router.ServeHTTP(w, req); });
  }

  std::shared_ptr<Orchestration> orch_;
  const std::shared_ptr<const channel::RecordingStore> recordings_;
  const std::shared_ptr<const channel::ChannelStore> channels_;
  std::mutex mu_;
  std::shared_ptr<wstunnel_server::Server> s_;
};

// The password rotation: one pass on the start-up task, then every check period.
class PasswordRotation : public ContextBound {
 public:
  std::string Name() const override { return "password rotation"; }
  Result<void> Start(const Online& o) override {
    o.users->RunLoop(o.ctx);
    return errors::Ok();
  }
};

// The orchestrator's own loop.
class OrchestratorLoop : public ContextBound {
 public:
  explicit OrchestratorLoop(std::shared_ptr<Orchestration> orch) : orch_(std::move(orch)) {}
  std::string Name() const override { return "orchestrator"; }
  Result<void> Start(const Online& o) override {
    if (auto orch = orch_->Get()) orch->Run(o.ctx);
    return errors::Ok();
  }

 private:
  std::shared_ptr<Orchestration> orch_;
};

// The device checker: one pass, then the next a tenth either side of the
// frequency after its end, on the periodic helper.
class DeviceChecker : public OnlineService {
 public:
  DeviceChecker(device_checker::Options o, std::shared_ptr<Orchestration> orch)
      : o_(std::move(o)), orch_(std::move(orch)) {}
  std::string Name() const override { return "device checker"; }
  Result<void> Start(const Online& o) override {
    std::shared_ptr<acap::PackageManager> packages = orch_->Packages();
    auto checker = std::make_shared<device_checker::DeviceChecker>(
        o_, o.camera, o.noAuth, *o.profileLock,
        [packages] { return packages ? packages->CachedApps() : std::pair<std::vector<manifest::App>, bool>{}; },
        o.info ? o.info->record : nullptr);
    loop_ = task::Repeat({}, {}, o.ctx, "device checker", o_.Period, [checker](const Context& ctx) {
      checker->Tick(ctx);
      return checker->NextDelay();
    });
    return errors::Ok();
  }
  Result<void> Stop(const Context&) override {
    loop_.Stop();
    return errors::Ok();
  }

 private:
  const device_checker::Options o_;
  std::shared_ptr<Orchestration> orch_;
  task::Periodic loop_;
};


// The cloud's device events.
class CloudEventChecker : public ContextBound {
 public:
  explicit CloudEventChecker(EventCheckerOptions o) : o_(std::move(o)) {}
  std::string Name() const override { return "cloud event checker"; }
  Result<void> Start(const Online& o) override {
    auto c = EventsCheck(o.ctx, o.onboarding->ClaimCheck(), o.auth, o.camera, o.onboarding->DeviceKeyHandler(), o_);
    if (c) checker_ = *c;
    return errors::Ok();
  }

 private:
  const EventCheckerOptions o_;
  std::shared_ptr<EventChecker> checker_;
};

// The address-change event service; a failure to start ends start-up.
class IPChangedEvents : public ContextBound {
 public:
  IPChangedEvents() = default;
  std::string Name() const override { return "IP change event service"; }
  Result<void> Start(const Online& o) override {
    auto s = std::make_shared<events::IPChangedEventService>(o.camera, o.capabilities, o.publisher);
    if (auto r = s->Run(o.ctx); !r) {
      logger::Error("failed to start IP change event service", {logger::Err(r.error())});
      return r;
    }
    s_ = s;
    return errors::Ok();
  }

 private:
  std::shared_ptr<events::IPChangedEventService> s_;
};

// The recording event service over the recording rules of the channel store; a
// failure to start ends start-up.
class RecordingEvents : public ContextBound {
 public:
  explicit RecordingEvents(std::shared_ptr<const channel::RecordingStore> recordings)
      : recordings_(std::move(recordings)) {}
  std::string Name() const override { return "recording event service"; }
  Result<void> Start(const Online& o) override {
    auto s = std::make_shared<events::RecordingEventService>(o.camera, o.capabilities, o.publisher, [this] {
      std::vector<std::string> names;
      if (auto all = recordings_->GetAll()) {
        for (const auto& [_, rc] : *all) names.push_back(rc.RecordingRuleName);
      }
      return names;
    });
    if (auto r = s->Run(o.ctx); !r) {
      logger::Error("failed to start recording event service", {logger::Err(r.error())});
      return r;
    }
    s_ = s;
    return errors::Ok();
  }

 private:
  const std::shared_ptr<const channel::RecordingStore> recordings_;
  std::shared_ptr<events::RecordingEventService> s_;
};

// The device-link watcher (with HTTPS support only), from the document as
// published.
class DeviceLinkWatcher : public ContextBound {
 public:
  explicit DeviceLinkWatcher(std::chrono::nanoseconds interval) : interval_(interval) {}
  std::string Name() const override { return "device-link watcher"; }
  Result<void> Start(const Online& o) override {
    auto w = std::make_shared<events::DeviceLinkWatcher>(o.capabilities, o.publisher, interval_);
    w->Run(o.ctx, o.published ? *o.published : capabilities::DeviceCapabilityRequest{});
    w_ = w;
    return errors::Ok();
  }

 private:
  const std::chrono::nanoseconds interval_;
  std::shared_ptr<events::DeviceLinkWatcher> w_;
};

// The list, in start order.
std::shared_ptr<ServiceList> Services(const config::Config& cfg, const channel::Stores& channels,
                                      const std::shared_ptr<axis_capabilities::WebServerProbes>& probes) {
  const std::shared_ptr<channel::RecordingStore>& recordings = channels.recordings;
  auto list = std::make_shared<ServiceList>();
  list->SetLocalServer(std::make_shared<StatusServer>(
      StatusServer::Options{cfg.PublicAddress, cfg.PublicHTTPSAddress, cfg.EnableHTTPSSupport, cfg.PublicHTTPEnabled,
                            cfg.PublicHTTPSEnabled, cfg.PublicTLSCertPath, cfg.PublicTLSKeyPath, cfg.FlashLocation,
                            infrastructure_diagnostics::Options::FromConfig(cfg), cfg.EnableStatusPageLogs,
                            static_cast<double>(cfg.PublicAPIRateLimit), static_cast<int>(cfg.PublicAPIRateBurst),
                            cfg.FlashPermissions(), status::Settings::FromConfig(cfg)},
      recordings, probes));
  list->Add(Stage::Local, std::make_shared<LowerFrequencyChecker>(cfg.LowerFrequencyCheckerFrequency));
  list->SetDiagnostics(std::make_shared<Diagnostics>(application_diagnostics::ManagementOptions::FromConfig(cfg)));
  list->Add(Stage::Channels, std::make_shared<HealthJob>(
                                 HealthJob::Options{health::Job::Options::FromConfig(cfg), cfg.ACAPHealthCheckers},
                                 recordings));
  list->Add(Stage::Secure, std::make_shared<CertificateRefresh>());
  auto orch = std::make_shared<Orchestration>(
      acap::Settings{cfg.DiskLocation, cfg.AllowInsecurePullAddress,
                     {cfg.FlashReserveMultiplier, cfg.MemoryReserveMultiplier}},
      orchestration::OrchestratorSettings{cfg.OrchestratorFrequency, cfg.OrchestratorMaxFrequency, cfg.FlashLocation});
  list->Add(Stage::Cloud, std::make_shared<CloudTunnel>(orch, recordings, channels.channels), Closing::Together);
  list->Add(Stage::Online, std::make_shared<PasswordRotation>());
  list->Add(Stage::Online, std::make_shared<OrchestratorLoop>(orch));
  device_checker::Options dc = device_checker::OptionsFromFrequency(cfg.DeviceCheckerFrequency);
  dc.MotionHost = cfg.VideoManagerMotionDetectionHost;
  dc.MotionPort = cfg.VideoManagerMotionDetectionPort;
  dc.Channels = channels;
  list->Add(Stage::Online, std::make_shared<DeviceChecker>(std::move(dc), orch));
  EventCheckerOptions eo;
  eo.FrequencyRate = cfg.ClaimsCheckFrequency;
  eo.RegistryURL = cfg.GlobalRegistrationURL;
  list->Add(Stage::Online, std::make_shared<CloudEventChecker>(std::move(eo)));
  // The capability event services take the application's one publisher
  // (Online::publisher), so their re-reads and posts never interleave.
  list->Add(Stage::Online, std::make_shared<IPChangedEvents>());
  list->Add(Stage::Online, std::make_shared<RecordingEvents>(recordings));
  if (cfg.EnableHTTPSSupport) {
    list->Add(Stage::Online, std::make_shared<DeviceLinkWatcher>(cfg.DeviceLinkPollInterval));
  }
  return list;
}

}  // namespace

Components DefaultComponents(const config::Config& cfg) {
  const identitymanager::CameraAccess camera{cfg.DeviceURL, cfg.VapixBaseURLDynamicUser, cfg.EnableHTTPSSupport};
  Components c;
  c.channels = channel::Stores{};
  // The camera's web server ports, probed for the device link and for the
  // choice of listeners, with one cached answer.
  auto probes = std::make_shared<axis_capabilities::WebServerProbes>();
  c.device = std::make_shared<DeviceParts>(DeviceParts::Options{cfg.FlashLocation, cfg.FlashPermissions(),
                                                                onboarding::RegistryOptions::FromConfig(cfg), camera,
                                                                cfg.DeviceDefaultPassword});
  c.camera = std::make_shared<CameraParts>(
      CameraParts::Options{cfg.EnableHTTPSSupport, cfg.VideoManagerAPI, cfg.SupportedFirmwareVersions,
                           cfg.OutdatedFirmwareVersions, cfg.CertifiedDeviceModels},
      c.channels, probes);
  c.storage = std::make_shared<StorageParts>(cfg.FlashLocation);
  c.onboarding = std::make_shared<OnboardingParts>(onboarding::Coordinator::Options::FromConfig(cfg));
  c.services = Services(cfg, c.channels, probes);
  return c;
}

}  // namespace vexo::application
