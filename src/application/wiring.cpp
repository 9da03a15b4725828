// The production wiring of the components that start-up builds. Components that
// are not built yet come from standins.cpp.
#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "lib/platform/format/format.h"
#include "lib/platform/http/router.h"
#include "lib/wstunnel/server/server.h"
#include "src/application/device_requester.h"
#include "src/application/diagnostics/diagnostics_management.h"
#include "src/application/device_users.h"
#include "src/application/disk_setup.h"
#include "src/application/local_server.h"
#include "src/application/migration/migration.h"
#include "src/application/onboarding/coordinator.h"
#include "src/application/onboarding/global_registry.h"
#include "src/application/orchestration/orchestrator.h"
#include "src/application/seams.h"
#include "src/application/standins.h"
#include "src/infrastructure/acap/package_manager.h"
#include "src/infrastructure/dms/cached_client.h"
#include "src/infrastructure/dms/dms.h"
#include "src/infrastructure/identitymanager/user_identity.h"
#include "src/infrastructure/passphrase/passphrase.h"
#include "src/infrastructure/requester/requester.h"
#include "src/infrastructure/utils/cloud_urls.h"
#include "src/infrastructure/utils/device_id.h"
#include "src/infrastructure/utils/device_info.h"
#include "src/infrastructure/utils/file_checks.h"
#include "src/logger/logger.h"

namespace vexo::application {

Result<std::string> DMSChannels::PrimaryChannel() const {
  for (const auto& [id, ch] : Channels) {
    if (id.empty()) continue;
    std::string upper = ch.OnDeviceID;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    if (upper == "I0") return id;
  }
  return errors::Fail(errors::Error::New("primary channel has not been specified"));
}

std::vector<std::string> DMSChannels::AllChannelIDs() const {
  std::vector<std::string> ids;
  for (const auto& [id, _] : Channels) ids.push_back(id);
  return ids;
}

namespace {

// The onboarding coordinator; the certificate handler joins it with the device
// certificate package.
class CoordinatorSeam : public Onboarding {
 public:
  explicit CoordinatorSeam(std::shared_ptr<onboarding::Coordinator> c) : c_(std::move(c)) {}
  OnboardingState Status() override { return static_cast<OnboardingState>(static_cast<int>(c_->Status())); }
  Result<void> Register(const Context& ctx) override { return c_->Register(ctx); }
  bool IsRegistrationConflict(const Error& err) const override { return err == onboarding::ErrRegistrationConflict(); }
  Result<claims::Claims> CheckClaim(const Context& ctx) override { return c_->CheckClaim(ctx); }
  Result<config::CloudUrls> FetchCloudUrls(const Context& ctx, const std::string& deviceID) override {
    return c_->FetchCloudUrls(ctx, deviceID);
  }
  Result<std::shared_ptr<identity::Auth>> CreateAuth(const std::string& deviceProxyURL,
                                                     const claims::Claims& c) override {
    return c_->CreateAuth(c_->DeviceKeyHandler, deviceProxyURL, c);
  }
  std::shared_ptr<claims::Gatherer> ClaimCheck() override { return c_->ClaimCheck; }
  std::shared_ptr<identity::KeyHandler> DeviceKeyHandler() override { return c_->DeviceKeyHandler; }

 private:
  std::shared_ptr<onboarding::Coordinator> c_;
};

class PassphraseSeam : public Passphrase {
 public:
  explicit PassphraseSeam(std::shared_ptr<passphrase::PassphraseManager> m) : m_(std::move(m)) {}
  Result<void> BackupToCloud(const Context& ctx) override { return m_->BackupToCloud(ctx); }
  std::shared_ptr<passphrase::PassphraseManager> manager() const { return m_; }

 private:
  std::shared_ptr<passphrase::PassphraseManager> m_;
};

class DiskSeam : public Disk {
 public:
  DiskSeam(RequesterPtr camera, std::shared_ptr<passphrase::PassphraseManager> passphrase,
           std::shared_ptr<jobmonitor::Broker> broker)
      : camera_(std::move(camera)), passphrase_(std::move(passphrase)), broker_(std::move(broker)) {}
  Result<void> EnsureDiskSetup(const Context& ctx) override {
    return application::EnsureDiskSetup(ctx, *camera_, *passphrase_, *broker_);
  }
  bool IsNoSDCardDetected(const Error& err) const override { return err == ErrNoSDCardDetected(); }
  Result<void> WaitForDiskReady(const Context& ctx) override {
    return application::WaitForDiskReady(ctx, *camera_, *broker_);
  }
  Result<void> SetMaxAgeDefault(const Context& ctx, const std::string& maxAge) override {
    return application::SetMaxAgeDefault(ctx, *camera_, maxAge);
  }

 private:
  RequesterPtr camera_;
  std::shared_ptr<passphrase::PassphraseManager> passphrase_;
  std::shared_ptr<jobmonitor::Broker> broker_;
};

class DMSSeam : public DMS {
 public:
  DMSSeam(std::shared_ptr<dms::DMS> d, const std::string& channelsFile)
      : d_(std::move(d)), cached_(dms::NewCachedClient(d_, channelsFile)) {}
  Result<void> PostDeviceWithRetry(const Context& ctx, const utils::RetryConfig& rc) override {
    return d_->PostDeviceWithRetry(ctx, rc);
  }
  Result<void> PostCapabilitiesWithRetry(const Context& ctx, const capabilities::DeviceCapabilityRequest& doc,
                                         const utils::RetryConfig& rc) override {
    return d_->PostCapabilitiesWithRetry(ctx, doc, rc);
  }
  Result<DMSChannels> GetChannels(const Context& ctx, const utils::RetryConfig& rc) override {
    auto got = cached_->GetChannels(ctx, rc);
    if (!got) return errors::Fail(got.error());
    DMSChannels out;
    for (const auto& [id, ch] : got->Channels) out.Channels[id] = DMSChannel{ch.OnDeviceID, ch.MetadataChannelID};
    return out;
  }

 private:
  std::shared_ptr<dms::DMS> d_;
  std::unique_ptr<dms::CachedClient> cached_;
};

// The orchestrator of the camera's other apps, with the manifest manager it owns
// and the camera's package manager. Its loop is started by Run.
class OrchestratorSeam : public Orchestrator {
 public:
  OrchestratorSeam(const std::shared_ptr<Onboarding>& onb, const config::CloudUrls& urls,
                   std::shared_ptr<identity::JWTProvider> tokens, const claims::Claims& c,
                   const std::vector<std::string>& channelIDs, RequesterPtr camera,
                   std::shared_ptr<jobmonitor::Broker> broker, Spawn spawn)
      : o_(orchestration::NewOrchestrator(
            onb->ClaimCheck(), orchestration::NewManifestManager(urls.ApiGatewayURL(), std::move(tokens), c, channelIDs),
            std::move(broker), acap::NewPackageManager(std::move(camera)),
            [spawn = std::move(spawn)](std::function<void()> fn) { spawn("orchestrator", std::move(fn)); })) {}
  void Run(const Context& ctx) override { o_->Run(ctx); }
  // ForceCheck and State, for the cloud's channel-sync route.
  std::shared_ptr<orchestration::Orchestrator> Manual() const { return o_; }

 private:
  std::shared_ptr<orchestration::Orchestrator> o_;
};

class WSTunnel : public TunnelServer {
 public:
  WSTunnel(const std::string& host, std::function<Result<std::string>()> tokenFunc, http::Handler handler) {
    s_.RHPHost = host;
    s_.TokenFunc = std::move(tokenFunc);
    s_.Handler = std::move(handler);
    s_.MaxConcurrentRequests = 5;
    s_.RequestBackupTimeout = std::chrono::seconds(15);
    s_.Log = logger::Get();
  }
  Error ListenAndServe() override { return s_.ListenAndServe(); }
  void Start(std::function<void(Error)> onEnd) override { s_.Start(std::move(onEnd)); }
  Result<void> Close(const Context& ctx) override { return s_.Close(ctx); }

 private:
  wstunnel_server::Server s_;
};

// The diagnostics tunnels; the local server is the status listener source.
class DiagnosticsSeam : public Diagnostics {
 public:
  DiagnosticsSeam()
      : dm_(application_diagnostics::ManagementOptions::FromConfig(config::Get())) {}
  void StartUnclaimedDeviceServer(std::shared_ptr<identity::KeyHandler> keys, LocalServer* status) override {
    dm_.StartUnclaimedDeviceServer(std::move(keys), Source(status));
  }
  void StartClaimedDeviceServer(const Context& ctx, const std::string& diagnosticsURL, const std::string& rdaURL,
                                const std::string& deviceID, std::shared_ptr<identity::KeyHandler> keys,
                                LocalServer* status) override {
    dm_.StartClaimedDeviceServer(ctx, diagnosticsURL, rdaURL, deviceID, std::move(keys), Source(status));
  }
  Result<void> Close(const Context& ctx) override { return dm_.Close(ctx); }

 private:
  class StatusSource : public application_diagnostics::StatusListenerSource {
   public:
    explicit StatusSource(LocalServer* s) : s_(s) {}
    std::tuple<std::string, bool, bool> StatusListenerAddr() const override { return s_->StatusListenerAddr(); }

   private:
    LocalServer* s_;
  };
  application_diagnostics::StatusListenerSource* Source(LocalServer* s) {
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

class ProductionFactory : public Factory {
 public:
  Result<RequesterPtr> GlobalRegistrationRequest() override {
    auto r = onboarding::GlobalRegistrationRequest();
    if (!r) return errors::Fail(r.error());
    return RequesterPtr(*r);
  }
  Result<std::shared_ptr<DeviceUsers>> NewIdentityManagement(const Context& ctx, RequesterPtr gr,
                                                             Spawn spawn) override {
    return NewDeviceUsers(ctx, std::move(gr), std::move(spawn));
  }
  Result<RequesterPtr> NewDeviceRequester(DeviceUsers& users) override { return NewDeviceRequesterFor(users); }
  Result<RequesterPtr> NewDeviceRequesterNoAuth() override {
    auto r = application::NewDeviceRequesterNoAuth();
    if (!r) return errors::Fail(r.error());
    return RequesterPtr(*r);
  }
  std::shared_ptr<Passphrase> NewPassphraseManager(RequesterPtr camera, RequesterPtr gr) override {
    passphrase::ManagerOptions o;
    o.deviceIDFunc = [] { return utils::GetDeviceID(); };
    return std::make_shared<PassphraseSeam>(passphrase::NewPassphraseManager(camera, gr, std::move(o)));
  }
  Result<DeviceInfo> GetBasicDeviceInformation(const Context& ctx, RequesterPtr camera, RequesterPtr noAuth) override {
    auto info = utils::GetBasicDeviceInformation(ctx, camera.get(), noAuth.get());
    if (!info) return errors::Fail(info.error());
    const utils::PropertyList& p = info->Data.propertyList;
    return DeviceInfo{p.Version, p.ProdNbr, p.SerialNumber};
  }
  std::shared_ptr<capabilities::Manager> NewCapabilities(const Context&, RequesterPtr, std::mutex&) override {
    return standin::NewCapabilities();
  }
  void CompatibilityCheck(const Context&, RequesterPtr, const std::optional<DeviceInfo>&) override {}
  void MigrationExecute() override { migration::Execute(); }
  Result<std::vector<std::string>> GetDNSServers(const Context&, RequesterPtr) override {
    standin::Announce("dns-ntp");
    return errors::Fail(errors::Error::New("camera DNS settings are not built yet"));
  }
  Result<void> SetDNSServer(const Context&, RequesterPtr, const std::vector<std::string>&) override {
    return errors::Ok();
  }
  Result<std::vector<std::string>> GetNTPServers(const Context&, RequesterPtr) override {
    standin::Announce("dns-ntp");
    return errors::Fail(errors::Error::New("camera NTP settings are not built yet"));
  }
  Result<void> SetNTPServers(const Context&, RequesterPtr, const std::vector<std::string>&) override {
    return errors::Ok();
  }
  Result<std::shared_ptr<Onboarding>> CreateOnboarding() override {
    auto c = onboarding::CreateOnboarding();
    if (!c) return errors::Fail(c.error());
    return std::shared_ptr<Onboarding>(std::make_shared<CoordinatorSeam>(*c));
  }
  std::shared_ptr<Disk> NewDisk(RequesterPtr camera, std::shared_ptr<Passphrase> passphrase,
                                std::shared_ptr<jobmonitor::Broker> broker) override {
    auto seam = std::dynamic_pointer_cast<PassphraseSeam>(passphrase);
    if (!seam) return standin::NewDisk();
    return std::make_shared<DiskSeam>(std::move(camera), seam->manager(), std::move(broker));
  }
  std::shared_ptr<Diagnostics> NewDiagnostics() override { return std::make_shared<DiagnosticsSeam>(); }

  Result<std::shared_ptr<LocalServer>> StartServer(const LocalServerConfig& cfg) override {
    standin::Announce("status-server");
    auto s = std::make_shared<BasicLocalServer>(cfg);
    if (auto r = s->Start(); !r) return errors::Fail(r.error());
    return std::shared_ptr<LocalServer>(s);
  }
  bool CameraWebServerIsHTTPSOnly() override { return false; }
  void StartLowerFrequencyChecker(const Context&, RequesterPtr, Spawn) override {}
  Result<void> SaveCloudUrls(const config::CloudUrls& urls) override { return utils::SaveCloudUrls(urls); }
  Result<config::CloudUrls> ReadCloudUrls() override { return utils::ReadCloudUrls(); }
  std::shared_ptr<DMS> NewDMS(const std::string& gatewayURL, std::shared_ptr<claims::Gatherer> claims,
                              std::shared_ptr<identity::JWTProvider> tokens, const std::string& channelsFile) override {
    return std::make_shared<DMSSeam>(dms::NewDMS(gatewayURL, std::move(claims), std::move(tokens)), channelsFile);
  }
  Result<void> VerifyCriticalFiles() override {
    return utils::VerifyCriticalFiles();
  }
  void StartHealthJob(const Context&, std::shared_ptr<identity::JWTProvider>, const config::CloudUrls&,
                      const std::vector<std::string>&, const std::vector<std::string>&, RequesterPtr,
                      Spawn) override {
    standin::Announce("health");
  }
  std::shared_ptr<Orchestrator> NewOrchestrator(const Context&, const config::CloudUrls& urls,
                                                std::shared_ptr<identity::JWTProvider> tokens, const claims::Claims& c,
                                                std::shared_ptr<Onboarding> onb,
                                                const std::vector<std::string>& channelIDs, RequesterPtr camera,
                                                std::shared_ptr<jobmonitor::Broker> broker, Spawn spawn) override {
    return std::make_shared<OrchestratorSeam>(onb, urls, std::move(tokens), c, channelIDs, std::move(camera),
                                              std::move(broker), std::move(spawn));
  }
  http::Handler TunnelRoutes(RequesterPtr, std::shared_ptr<capabilities::Manager>,
                             std::shared_ptr<Orchestrator>) override {
    // The tunnel routes of the status subsystem join here when it lands.
    auto router = std::make_shared<http::Router>();
    return [router](http::ResponseWriter& w, http::Request& req) { router->ServeHTTP(w, req); };
  }
  std::unique_ptr<TunnelServer> NewTunnelServer(const std::string& rhpHost,
                                                std::function<Result<std::string>()> tokenFunc,
                                                http::Handler handler) override {
    return std::make_unique<WSTunnel>(rhpHost, std::move(tokenFunc), std::move(handler));
  }
  Result<void> EnableFileLogging() override { return logger::EnableFileLogging(); }
  void StartDeviceChecker(const Context&, RequesterPtr, RequesterPtr, std::mutex&, Spawn) override {
    standin::Announce("camera-events");
  }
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
};

}  // namespace

std::unique_ptr<Factory> DefaultFactory() { return std::make_unique<ProductionFactory>(); }

}  // namespace vexo::application
