// The production wiring: each group's slots bound to the real components.
// A component that lands is built here, in its group's function, and its entry
// leaves the not-built list in standins.cpp; what is left empty here is filled by
// a stand-in.
#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "lib/platform/task/periodic.h"
#include "lib/wstunnel/server/server.h"
#include "lib/platform/task/periodic.h"
#include "src/application/device_checker/device_checker.h"
#include "src/application/compatibility.h"
#include "src/application/device_requester.h"
#include "src/application/device_users.h"
#include "src/application/diagnostics/diagnostics_management.h"
#include "src/application/event_checker.h"
#include "src/application/events/services.h"
#include "src/application/health/job.h"
#include "src/application/health/probes.h"
#include "src/application/disk_setup.h"
#include "src/application/lower_frequency_checker/lower_frequency_checker.h"
#include "src/application/migration/migration.h"
#include "src/application/onboarding/coordinator.h"
#include "src/application/onboarding/global_registry.h"
#include "src/application/orchestration/orchestrator.h"
#include "src/application/seams.h"
#include "src/application/standins.h"
#include "src/controller/log_files.h"
#include "src/controller/diagnostics_routes.h"
#include "src/controller/rhp_controller.h"
#include "src/controller/server.h"
#include "src/infrastructure/acap/package_manager.h"
#include "src/infrastructure/config/channel/capabilities_sources.h"
#include "src/infrastructure/config/channel/channel.h"
#include "src/infrastructure/config/config.h"
#include "src/infrastructure/config/device/device_config.h"
#include "src/infrastructure/sd/sd.h"
#include "src/infrastructure/recordings/recordings.h"
#include "src/infrastructure/apidiscovery/apidiscovery.h"
#include "src/infrastructure/config/device/action/action.h"
#include "src/infrastructure/status/status.h"
#include "src/infrastructure/dms/cached_client.h"
#include "src/infrastructure/dms/dms.h"
#include "src/infrastructure/identitymanager/user_identity.h"
#include "src/infrastructure/dns/dns.h"
#include "src/infrastructure/ntp/ntp.h"
#include "src/infrastructure/passphrase/passphrase.h"
#include "src/infrastructure/requester/requester.h"
#include "src/infrastructure/utils/cloud_urls.h"
#include "src/infrastructure/utils/device_id.h"
#include "src/infrastructure/utils/device_info.h"
#include "src/infrastructure/utils/file_checks.h"
#include "lib/platform/task/periodic.h"
#include "src/logger/logger.h"
#include "src/models/axis_capabilities/device_link.h"
#include "src/models/axis_capabilities/manager.h"

namespace vexo::application {

namespace {

// Subsystem 1 and the camera link.
DeviceGroup DeviceParts() {
  DeviceGroup g;
  g.NewRegistryRequester = []() -> Result<RequesterPtr> {
    auto r = onboarding::GlobalRegistrationRequest();
    if (!r) return errors::Fail(r.error());
    return RequesterPtr(*r);
  };
  g.NewDeviceUsers = NewDeviceUsers;
  g.NewDeviceRequesterNoAuth = []() -> Result<RequesterPtr> {
    auto r = application::NewDeviceRequesterNoAuth();
    if (!r) return errors::Fail(r.error());
    return RequesterPtr(*r);
  };
  g.GetBasicDeviceInformation = [](const Context& ctx, RequesterPtr camera, RequesterPtr noAuth) -> Result<DeviceInfo> {
    auto info = utils::GetBasicDeviceInformation(ctx, camera.get(), noAuth.get());
    if (!info) return errors::Fail(info.error());
    auto record = std::make_shared<const utils::BasicDeviceInformation>(std::move(*info));
    const utils::PropertyList& p = record->Data.propertyList;
    return DeviceInfo{p.Version, p.ProdNbr, p.SerialNumber, record};
  };
  g.MigrationExecute = [] { migration::Execute(); };
  return g;
}

// Camera configuration and capabilities: the capabilities manager, the DNS and
// NTP clients, the HTTPS-only probe and the compatibility check.
CameraGroup CameraParts() {
  CameraGroup g;
  g.GetDNSServers = [](const Context& ctx, RequesterPtr camera) { return dns::GetDNSServers(ctx, *camera); };
  g.SetDNSServer = [](const Context& ctx, RequesterPtr camera, const std::vector<std::string>& servers) {
    return dns::SetDNSServer(ctx, *camera, servers);
  };
  g.GetNTPServers = [](const Context& ctx, RequesterPtr camera) -> Result<std::vector<std::string>> {
    auto got = ntp::GetNTPServersAndSync(ctx, *camera);
    if (!got) return errors::Fail(got.error());
    return std::move(got->first);
  };
  g.SetNTPServers = [](const Context& ctx, RequesterPtr camera, const std::vector<std::string>& servers) {
    return ntp::SetNTPServers(ctx, *camera, servers);
  };
  // The camera's API list, asked once and shared by the slots that need it.
  auto apis = std::make_shared<apidiscovery::Once>();
  g.NewCapabilities = [apis](const Local& l) -> std::shared_ptr<capabilities::Manager> {
    axis_capabilities::ManagerOptions o;
    o.ctx = l.ctx;
    o.req = l.camera;
    o.profileLock = l.profileLock;
    o.defaultConfig = l.defaultConfig;
    o.deviceProviders = axis_capabilities::getDeviceCapabilityProviders();
    // Without an API list (discovery failed) the optics API is tried.
    o.discovery = apis->Get(l.ctx, *l.camera);
    o.recordings = recordings::Camera();
    o.removeActionRule = action::RemoveActionRule;
    o.addActionRule = action::AddActionRule;
    auto m = axis_capabilities::NewAxisCapabilitiesManager(std::move(o));
    std::vector<std::string> ids = m->GetInternalCameraIDs();
    if (!ids.empty()) {
      logger::Debug("initializing config stores with internal camera IDs", {logger::Strings("internalCameraIDs", ids)});
      channel::InitConfigStores(ids);
    }
    if (auto r = m->ReadAllWithContext(l.ctx); !r) {
      logger::Error("failed to read capabilities during application startup", {logger::Err(r.error())});
    }
    return m;
  };
  g.CameraWebServerIsHTTPSOnly = [] { return axis_capabilities::CameraWebServerIsHTTPSOnly(); };
  g.CompatibilityCheck = [apis](const Local& l) {
    std::function<Result<bool>()> usersSynced;
    if (l.users && l.users->manager) {
      usersSynced = [m = l.users->manager] { return m->AreUsersSynced(); };
    }
    const utils::BasicDeviceInformation* info = l.info ? l.info->record.get() : nullptr;
    CompatibilityOption readers = [](compatibilityChecker& c) {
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
    (void)NewCompatibilityChecker(l.ctx, l.camera, l.capabilities, usersSynced, info, apis->Get(l.ctx, *l.camera),
                                  {readers})
        ->Check();
  };
  return g;
}

// The SD-card passphrase keeper and the disk set-up over the same keeper.
StorageGroup StorageParts() {
  StorageGroup g;
  g.NewStorage = [](RequesterPtr camera, RequesterPtr gr, std::shared_ptr<jobmonitor::Broker> broker) {
    passphrase::ManagerOptions o;
    o.deviceIDFunc = [] { return utils::GetDeviceID(); };
    std::shared_ptr<passphrase::PassphraseManager> keeper = passphrase::NewPassphraseManager(camera, gr, std::move(o));
    Storage s;
    s.BackupPassphraseToCloud = [keeper](const Context& ctx) { return keeper->BackupToCloud(ctx); };
    s.disk.EnsureDiskSetup = [camera, keeper, broker](const Context& ctx) {
      return application::EnsureDiskSetup(ctx, *camera, *keeper, *broker);
    };
    s.disk.IsNoSDCardDetected = [](const Error& err) { return err == ErrNoSDCardDetected(); };
    s.disk.WaitForDiskReady = [camera, broker](const Context& ctx) {
      return application::WaitForDiskReady(ctx, *camera, *broker);
    };
    s.disk.SetMaxAgeDefault = [camera](const Context& ctx, const std::string& maxAge) {
      return application::SetMaxAgeDefault(ctx, *camera, maxAge);
    };
    return s;
  };
  return g;
}

// Registration, claim, certificate and the cloud's device service.
OnboardingGroup OnboardingParts() {
  OnboardingGroup g;
  g.CreateOnboarding = []() -> Result<Onboarding> {
    auto created = onboarding::CreateOnboarding();
    if (!created) return errors::Fail(created.error());
    std::shared_ptr<onboarding::Coordinator> c = *created;
    Onboarding o;
    o.Status = [c] { return static_cast<OnboardingState>(static_cast<int>(c->Status())); };
    o.Register = [c](const Context& ctx) { return c->Register(ctx); };
    o.IsRegistrationConflict = [](const Error& err) { return err == onboarding::ErrRegistrationConflict(); };
    o.CheckClaim = [c](const Context& ctx) { return c->CheckClaim(ctx); };
    o.FetchCloudUrls = [c](const Context& ctx, const std::string& id) { return c->FetchCloudUrls(ctx, id); };
    o.CreateAuth = [c](const std::string& deviceProxyURL, const claims::Claims& cl) {
      return c->CreateAuth(c->DeviceKeyHandler, deviceProxyURL, cl);
    };
    o.ClaimCheck = c->ClaimCheck;
    o.DeviceKeyHandler = c->DeviceKeyHandler;
    o.coordinator = c;
    return o;
  };
  g.SaveCloudUrls = [](const config::CloudUrls& urls) { return utils::SaveCloudUrls(urls); };
  g.ReadCloudUrls = [] { return utils::ReadCloudUrls(); };
  g.NewDMS = [](const std::string& gatewayURL, std::shared_ptr<claims::Gatherer> claims,
                std::shared_ptr<identity::JWTProvider> tokens, const std::string& channelsFile) {
    std::shared_ptr<dms::DMS> d = dms::NewDMS(gatewayURL, std::move(claims), std::move(tokens));
    std::shared_ptr<dms::CachedClient> cached = dms::NewCachedClient(d, channelsFile);
    DMS out;
    out.PostDeviceWithRetry = [d](const Context& ctx, const utils::RetryConfig& rc) {
      return d->PostDeviceWithRetry(ctx, rc);
    };
    out.PostCapabilitiesWithRetry = [d](const Context& ctx, const capabilities::DeviceCapabilityRequest& doc,
                                        const utils::RetryConfig& rc) {
      return d->PostCapabilitiesWithRetry(ctx, doc, rc);
    };
    out.GetChannels = [cached](const Context& ctx, const utils::RetryConfig& rc) { return cached->GetChannels(ctx, rc); };
    out.client = d;
    return out;
  };
  return g;
}

// The local status server as start-up holds it.
class StatusServer : public LocalServer {
 public:
  explicit StatusServer(std::unique_ptr<controller::Server> s) : s_(std::move(s)) {}
  Result<void> Shutdown(const Context& ctx) override { return s_->Shutdown(ctx); }
  std::string ListeningAddress() const override { return s_->ListeningAddress(); }
  std::tuple<std::string, bool, bool> StatusListenerAddr() const override { return s_->StatusListenerAddr(); }
  void SetAuthHandle(std::shared_ptr<identity::Auth> auth) override { s_->SetAuthHandler(std::move(auth)); }

 private:
  std::unique_ptr<controller::Server> s_;
};

// Health, status and device API, before onboarding: the local status server with
// the diagnostics routes, and the lower-frequency checker.
LocalServices LocalParts() {
  LocalServices g;
  g.StartServer = [](const LocalServerConfig& cfg) -> Result<std::shared_ptr<LocalServer>> {
    controller::ServerConfig sc;
    sc.ListenAddr = cfg.ListenAddr;
    sc.HTTPSListenAddr = cfg.HTTPSListenAddr;
    sc.HTTPEnabled = cfg.HTTPEnabled;
    sc.HTTPSEnabled = cfg.HTTPSEnabled;
    sc.TLSCertPath = cfg.TLSCertPath;
    sc.TLSKeyPath = cfg.TLSKeyPath;
    sc.FlashRoot = cfg.FlashRoot;
    if (cfg.onboarding) {
      sc.ClaimCheck = cfg.onboarding->ClaimCheck;
      sc.DeviceKeyHandler = cfg.onboarding->DeviceKeyHandler;
    }
    sc.Req = cfg.Req;
    if (cfg.BasicDeviceInfo && cfg.BasicDeviceInfo->record) sc.BasicDeviceInfo = *cfg.BasicDeviceInfo->record;
    sc.JobBroker = cfg.JobBroker;
    status::Sources sources = status::SystemSources();
    sources.recordings = recordings::Camera();
    sc.StatusSources = std::move(sources);
    controller::MountDiagnostics(sc.Diagnostics, std::make_shared<controller::DeviceDiagnosticsController>(cfg.Req));
    // The log handlers are the tunnel's own.
    sc.Logs.changeLogLevel = controller::LogLevelHandler();
    sc.Logs.getLogs = controller::LogsHandler();
    sc.Logs.getLogFile = controller::LogFileHandler();
    auto s = controller::startServer(std::move(sc));
    if (!s) return errors::Fail(s.error());
    return std::shared_ptr<LocalServer>(std::make_shared<StatusServer>(std::move(*s)));
  };
  // The checker's loop lives as long as the components; the application context
  // ends it at shutdown.
  auto lowerFrequency = std::make_shared<task::Periodic>();
  g.StartLowerFrequencyChecker = [lowerFrequency](const Local& l) {
    lower_frequency_checker::Options o;
    o.actions.GetActionRules = [](const Context& ctx, devicerequester::Requester& r) {
      return action::GetActionRules(ctx, r);
    };
    o.actions.GetRecordsToSDCard = [](const Context& ctx,
                                      devicerequester::Requester& r) -> Result<std::map<std::string, bool>> {
      auto configs = action::GetActionConfigurations(ctx, r);
      if (!configs) return errors::Fail(configs.error());
      std::map<std::string, bool> out;
      for (const auto& [id, c] : *configs) out[id] = c.RecordsToSDCard();
      return out;
    };
    *lowerFrequency =
        lower_frequency_checker::Start(l.ctx, config::Get().LowerFrequencyCheckerFrequency, l.camera, std::move(o));
  };
  return g;
}

// Once online: the cloud tunnel with its routes, the orchestrator and the health
// job, the cloud event checker and the capability event services.
OnlineServices OnlineParts() {
  OnlineServices g;
  g.VerifyCriticalFiles = [] { return utils::VerifyCriticalFiles(); };
  g.NewOrchestrator = [](const Online& o) {
    std::shared_ptr<acap::PackageManager> packages = acap::NewPackageManager(o.camera);
    Spawn spawn = o.spawn;
    std::shared_ptr<orchestration::Orchestrator> orch = orchestration::NewOrchestrator(
        o.onboarding->ClaimCheck,
        orchestration::NewManifestManager(o.urls->ApiGatewayURL(), o.tokens, *o.claims, o.channelIDs), o.jobBroker,
        packages, [spawn](std::function<void()> fn) { spawn("orchestrator", std::move(fn)); });
    Orchestrator out;
    out.Run = [orch](const Context& ctx) { orch->Run(ctx); };
    out.manual = orch;
    out.packages = packages;
    return out;
  };
  g.NewTunnelServer = [](const std::string& host, std::function<Result<std::string>()> tokenFunc,
                         http::Handler handler) {
    auto s = std::make_shared<wstunnel_server::Server>();
    s->RHPHost = host;
    s->TokenFunc = std::move(tokenFunc);
    s->Handler = std::move(handler);
    s->MaxConcurrentRequests = 5;
    s->RequestBackupTimeout = std::chrono::seconds(15);
    s->FromMemory = controller::RHPController::AnsweredFromMemory;
    s->Log = logger::Get();
    TunnelServer out;
    out.ListenAndServe = [s] { return s->ListenAndServe(); };
    out.Start = [s](std::function<void(Error)> onEnd) { s->Start(std::move(onEnd)); };
    out.Close = [s](const Context& ctx) { return s->Close(ctx); };
    return out;
  };
  g.EnableFileLogging = [] { return logger::EnableFileLogging(); };

  // The tunnel routes and the log-file routes. The recordings client fills
  // OldestRecording (and the health job's NewestRecording) once it is built; until
  // then the statistics route answers 500.
  g.TunnelRoutes = [](const Online& o, const Orchestrator& orch) {
    controller::RHPController::Options ro;
    ro.Requester = o.camera;
    ro.CameraConfig = o.defaultConfig;
    ro.CapManager = o.capabilities;
    if (orch.manual) {
      ro.ManifestOrchestrator =
          std::make_shared<controller::ManualOrchestratorOf<orchestration::Orchestrator>>(orch.manual);
    }
    ro.OldestRecording = [](const Context& ctx, devicerequester::Requester& req,
                            const std::string& source) -> Result<int64_t> {
      auto r = recordings::Camera()->Oldest(ctx, req, source);
      if (!r) return errors::Fail(r.error());
      return r->StartTime;
    };
    ro.Warnings = std::make_shared<channel::StoreWarningSources>(
        [](const Context& ctx, devicerequester::Requester& req) -> Result<int64_t> {
          auto disk = sd::GetSDInfo(ctx, req);
          if (!disk) return errors::Fail(disk.error());
          return disk->TotalSize;
        });
    http::Router router = controller::RHPController(std::move(ro)).PrivateRoutes();
    return http::Handler([router](http::ResponseWriter& w, http::Request& req) { router.ServeHTTP(w, req); });
  };

  // The health job runs its own loops; it is kept here for the application's
  // life, its loops end with the application's context, and it is stopped (its
  // stop lines written) when the components are destroyed at the end.
  struct HealthJob {
    std::mutex mu;
    std::shared_ptr<health::Job> job;
    ~HealthJob() {
      if (job) job->Stop();
    }
  };
  auto healthJob = std::make_shared<HealthJob>();
  g.StartHealthJob = [healthJob](const Online& o, const std::vector<std::string>& channelIDs,
                                 const std::vector<std::string>& recordingRules) {
    std::vector<health::ChannelConfig> channels;
    for (size_t i = 0; i < channelIDs.size() && i < recordingRules.size(); ++i) {
      channels.push_back({channelIDs[i], recordingRules[i]});
    }
    const config::Config& cfg = config::Get();
    auto job = health::NewJob(health::NewBatchStatusSender(o.tokens, {o.urls->ApiGatewayURL()}),
                              health::NewLocalServiceProbe(cfg.ACAPHealthCheckers), o.camera, channels,
                              cfg.HealthStatusSendPeriod, cfg.HealthStatusUpdatePeriod, recordings::Camera());
    std::lock_guard l(healthJob->mu);
    healthJob->job = job;
    job->Start(o.ctx);
  };

  // The device checker: one pass, then the next a tenth either side of
  // DEVICE_CHECKER_FREQUENCY after its end, on the periodic helper; the handle
  // lives as long as the components.
  auto deviceChecker = std::make_shared<task::Periodic>();
  g.StartDeviceChecker = [deviceChecker](const Online& o) {
    const config::Config& cfg = config::Get();
    device_checker::Options opts = device_checker::OptionsFromFrequency(cfg.DeviceCheckerFrequency);
    opts.MotionHost = cfg.VideoManagerMotionDetectionHost;
    opts.MotionPort = cfg.VideoManagerMotionDetectionPort;
    std::shared_ptr<acap::PackageManager> packages = o.orchestrator ? o.orchestrator->packages : nullptr;
    auto checker = std::make_shared<device_checker::DeviceChecker>(
        opts, o.camera, o.noAuth, *o.profileLock,
        [packages] { return packages ? packages->CachedApps() : std::pair<std::vector<manifest::App>, bool>{}; },
        o.info ? o.info->record : nullptr);
    *deviceChecker = task::Repeat({}, {}, o.ctx, "device checker", opts.Period, [checker](const Context& ctx) {
      checker->Tick(ctx);
      return checker->NextDelay();
    });
  };
  // The cloud event checker and the capability event services. The services
  // share the application's one publisher, so their re-reads and posts never
  // interleave; what they start is kept here for the application's life.
  struct CameraWatchers {
    std::mutex mu;
    std::shared_ptr<EventChecker> checker;
    std::shared_ptr<events::IPChangedEventService> ip;
    std::shared_ptr<events::RecordingEventService> recording;
    std::shared_ptr<events::DeviceLinkWatcher> deviceLink;
    static std::shared_ptr<events::CapabilitiesPublisher> Publisher(const Online& o) { return o.publisher; }
  };
  auto watchers = std::make_shared<CameraWatchers>();
  g.StartEventsCheck = [watchers](const Online& o) {
    const config::Config& cfg = config::Get();
    EventCheckerOptions eo;
    eo.FrequencyRate = cfg.ClaimsCheckFrequency;
    eo.RegistryURL = cfg.GlobalRegistrationURL;
    auto c = EventsCheck(o.ctx, o.onboarding->ClaimCheck, o.auth, o.camera, o.onboarding->DeviceKeyHandler,
                         std::move(eo));
    std::lock_guard l(watchers->mu);
    if (c) watchers->checker = *c;
  };
  g.StartIPChangedEventService = [watchers](const Online& o) -> Result<void> {
    auto s = std::make_shared<events::IPChangedEventService>(o.camera, o.capabilities, watchers->Publisher(o));
    if (auto r = s->Run(o.ctx); !r) return r;
    std::lock_guard l(watchers->mu);
    watchers->ip = s;
    return errors::Ok();
  };
  g.StartRecordingEventService = [watchers](const Online& o) -> Result<void> {
    auto s = std::make_shared<events::RecordingEventService>(o.camera, o.capabilities, watchers->Publisher(o), [] {
      std::vector<std::string> names;
      if (auto all = channel::RecordingConfigStore.GetAll()) {
        for (const auto& [_, rc] : *all) names.push_back(rc.RecordingRuleName);
      }
      return names;
    });
    if (auto r = s->Run(o.ctx); !r) return r;
    std::lock_guard l(watchers->mu);
    watchers->recording = s;
    return errors::Ok();
  };
  g.StartDeviceLinkWatcher = [watchers](const Online& o, const capabilities::DeviceCapabilityRequest& doc) {
    auto w = std::make_shared<events::DeviceLinkWatcher>(o.capabilities, watchers->Publisher(o),
                                                         config::Get().DeviceLinkPollInterval);
    w->Run(o.ctx, doc);
    std::lock_guard l(watchers->mu);
    watchers->deviceLink = w;
  };
  return g;
}

// The diagnostics tunnels; the local server is the status listener source.
DiagnosticsGroup DiagnosticsParts() {
  DiagnosticsGroup g;
  g.NewDiagnostics = [] {
    // The local server as the status listener source of the tunnels.
    class StatusSource : public application_diagnostics::StatusListenerSource {
     public:
      explicit StatusSource(LocalServer* s) : s_(s) {}
      std::tuple<std::string, bool, bool> StatusListenerAddr() const override { return s_->StatusListenerAddr(); }

     private:
      LocalServer* s_;
    };
    struct State {
      std::mutex mu;
      std::map<LocalServer*, std::unique_ptr<StatusSource>> sources;
      // Last: it goes first, before the sources its service may still read.
      application_diagnostics::DiagnosticsManagement dm{
          application_diagnostics::ManagementOptions::FromConfig(config::Get())};
      application_diagnostics::StatusListenerSource* Source(LocalServer* s) {
        if (!s) return nullptr;
        std::lock_guard l(mu);
        auto& src = sources[s];
        if (!src) src = std::make_unique<StatusSource>(s);
        return src.get();
      }
    };
    auto st = std::make_shared<State>();
    Diagnostics d;
    d.StartUnclaimedDeviceServer = [st](std::shared_ptr<identity::KeyHandler> keys, LocalServer* status) {
      st->dm.StartUnclaimedDeviceServer(std::move(keys), st->Source(status));
    };
    d.StartClaimedDeviceServer = [st](const Context& ctx, const std::string& diagnosticsURL, const std::string& rdaURL,
                                      const std::string& deviceID, std::shared_ptr<identity::KeyHandler> keys,
                                      LocalServer* status) {
      st->dm.StartClaimedDeviceServer(ctx, diagnosticsURL, rdaURL, deviceID, std::move(keys), st->Source(status));
    };
    d.Close = [st](const Context& ctx) { return st->dm.Close(ctx); };
    return d;
  };
  return g;
}

}  // namespace

Components DefaultComponents() {
  Components c;
  c.device = DeviceParts();
  c.camera = CameraParts();
  c.storage = StorageParts();
  c.onboarding = OnboardingParts();
  c.local = LocalParts();
  c.online = OnlineParts();
  c.diagnostics = DiagnosticsParts();
  standin::Fill(c);
  return c;
}

}  // namespace vexo::application
