// The production wiring of the components that start-up builds. Components that
// are not built yet come from standins.cpp.
#include <algorithm>
#include <cctype>

#include "lib/platform/format/format.h"
#include "lib/platform/http/router.h"
#include "lib/wstunnel/server/server.h"
#include "src/application/local_server.h"
#include "src/application/migration/migration.h"
#include "src/application/seams.h"
#include "src/application/standins.h"
#include "src/infrastructure/requester/requester.h"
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

Result<RequesterPtr> CameraRequester(bool withCredentials) {
  const config::Config& cfg = config::Get();
  auto url = http::URL::Parse(cfg.DeviceURL);
  if (!url) return errors::Fail(url.error());
  config::BackendConfig bc;
  bc.URL = *url;
  bc.Timeout = std::chrono::seconds(120);
  if (withCredentials) {
    // Until device-requester selection lands: the root account with the initial
    // password.
    standin::Announce("camera-requester");
    bc.SecretFunc = [](const Context&) -> Result<secrets::UserIdentitySecrets> {
      return secrets::UserIdentitySecrets{"root", config::Get().DeviceDefaultPassword};
    };
  }
  auto r = requester::NewRequester(std::move(bc));
  if (!r) return errors::Fail(r.error());
  return RequesterPtr(*r);
}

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
  Result<void> Close(const Context& ctx) override { return s_.Close(ctx); }

 private:
  wstunnel_server::Server s_;
};

class ProductionFactory : public Factory {
 public:
  Result<RequesterPtr> GlobalRegistrationRequest() override {
    auto url = http::URL::Parse(config::Get().GlobalRegistrationURL);
    if (!url) return errors::Fail(Errorf("could not parse GLOBAL_REGISTRATION_URL as URL. got: %w", url.error()));
    config::BackendConfig bc;
    bc.URL = *url;
    bc.Timeout = std::chrono::seconds(60);
    auto r = requester::NewRequester(std::move(bc));
    if (!r) return errors::Fail(Errorf("could not create global registry requester: %v", r.error()));
    return RequesterPtr(*r);
  }
  Result<std::shared_ptr<DeviceUsers>> NewIdentityManagement(const Context&, RequesterPtr, Spawn) override {
    return standin::NewDeviceUsers();
  }
  Result<RequesterPtr> NewDeviceRequester(DeviceUsers&) override { return CameraRequester(true); }
  Result<RequesterPtr> NewDeviceRequesterNoAuth() override { return CameraRequester(false); }
  std::shared_ptr<Passphrase> NewPassphraseManager(RequesterPtr, RequesterPtr) override {
    return standin::NewPassphrase();
  }
  Result<DeviceInfo> GetBasicDeviceInformation(const Context&, RequesterPtr, RequesterPtr) override {
    standin::Announce("device-info");
    return errors::Fail(errors::Error::New("basic device information is not built yet"));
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
  Result<std::shared_ptr<Onboarding>> CreateOnboarding() override { return standin::NewOnboarding(); }
  std::shared_ptr<Disk> NewDisk(RequesterPtr, std::shared_ptr<Passphrase>,
                                std::shared_ptr<jobmonitor::Broker>) override {
    return standin::NewDisk();
  }
  std::shared_ptr<Diagnostics> NewDiagnostics() override { return standin::NewDiagnostics(); }

  Result<std::shared_ptr<LocalServer>> StartServer(const LocalServerConfig& cfg) override {
    standin::Announce("status-server");
    auto s = std::make_shared<BasicLocalServer>(cfg);
    if (auto r = s->Start(); !r) return errors::Fail(r.error());
    return std::shared_ptr<LocalServer>(s);
  }
  bool CameraWebServerIsHTTPSOnly() override { return false; }
  void StartLowerFrequencyChecker(const Context&, RequesterPtr, Spawn) override {}
  Result<void> SaveCloudUrls(const config::CloudUrls&) override {
    standin::Announce("cloud-url-file");
    return errors::Ok();
  }
  Result<config::CloudUrls> ReadCloudUrls() override {
    return errors::Fail(errors::Error::New("the cloud address file is not built yet"));
  }
  std::shared_ptr<DMS> NewDMS(const std::string&, std::shared_ptr<claims::Gatherer>,
                              std::shared_ptr<identity::JWTProvider>, const std::string&) override {
    return standin::NewDMS();
  }
  Result<void> VerifyCriticalFiles() override { return errors::Ok(); }
  void StartHealthJob(const Context&, std::shared_ptr<identity::JWTProvider>, const config::CloudUrls&,
                      const std::vector<std::string>&, const std::vector<std::string>&, RequesterPtr,
                      Spawn) override {
    standin::Announce("health");
  }
  std::shared_ptr<Orchestrator> NewOrchestrator(const Context&, const config::CloudUrls&,
                                                std::shared_ptr<identity::JWTProvider>, const claims::Claims&,
                                                std::shared_ptr<Onboarding>, const std::vector<std::string>&,
                                                RequesterPtr, std::shared_ptr<jobmonitor::Broker>, Spawn) override {
    return standin::NewOrchestrator();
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
