// The production wiring: every component built once, with its options filled
// from the settings here, the long-lived services listed in start order, and
// the links between components that only the whole agent knows (which
// orchestrator the tunnel routes force, which package listing the device
// checker reads, which port probes the local server asks, whose maker folder
// the orchestrator asks for). Each service's adapter lives beside the service,
// in its own folder.
#include "src/application/wiring.h"

#include "src/application/camera_settings.h"
#include "src/application/card/card.h"
#include "src/application/card/disk_setup.h"
#include "src/application/card/folder.h"
#include "src/application/cloud_tunnel/adapter.h"
#include "src/application/device_users.h"
#include "src/application/diagnostics/adapter.h"
#include "src/application/event_checker.h"
#include "src/application/events/adapter.h"
#include "src/application/health/adapter.h"
#include "src/application/local_server/adapter.h"
#include "src/application/lower_frequency_checker/adapter.h"
#include "src/application/onboarding/adapter.h"
#include "src/application/orchestration/adapter.h"
#include "src/application/device_checker/adapter.h"
#include "src/application/requesters.h"
#include "src/controller/rhp_controller.h"
#include "src/infrastructure/config/config.h"
#include "src/models/axis_capabilities/device_link.h"

namespace vexo::application {

namespace {

// The list, in start order.
std::shared_ptr<ServiceList> Services(const config::Config& cfg, const channel::Stores& channels,
                                      const std::shared_ptr<axis_capabilities::WebServerProbes>& probes) {
  const std::shared_ptr<channel::RecordingStore>& recordings = channels.recordings;
  auto list = std::make_shared<ServiceList>();
  // First: init starts it, last.
  list->SetCard(std::make_shared<card::Card>(card::Card::Options{}));
  list->SetLocalServer(std::make_shared<local_server::LocalServerService>(
      local_server::LocalServerService::Options{
          cfg.PublicAddress, cfg.PublicHTTPSAddress, cfg.EnableHTTPSSupport, cfg.PublicHTTPEnabled,
          cfg.PublicHTTPSEnabled, cfg.PublicTLSCertPath, cfg.PublicTLSKeyPath, cfg.FlashLocation,
          infrastructure_diagnostics::Options::FromConfig(cfg), cfg.EnableStatusPageLogs,
          static_cast<double>(cfg.PublicAPIRateLimit), static_cast<int>(cfg.PublicAPIRateBurst),
          cfg.FlashPermissions(), status::Settings::FromConfig(cfg),
          [probes] { return probes->CameraWebServerIsHTTPSOnly(); }},
      recordings));
  list->Add(Stage::Local, std::make_shared<lower_frequency_checker::CheckerService>(cfg.LowerFrequencyCheckerFrequency));
  list->SetDiagnostics(std::make_shared<application_diagnostics::TunnelsService>(
      application_diagnostics::ManagementOptions::FromConfig(cfg)));
  list->Add(Stage::Channels, std::make_shared<health::JobService>(
                                 health::JobService::Options{health::Job::Options::FromConfig(cfg), cfg.ACAPHealthCheckers},
                                 recordings));
  list->Add(Stage::Secure, std::make_shared<onboarding::CertificateRefresh>());
  // The orchestrator is built before the cloud tunnel, whose sync route forces
  // its checks, and runs with the online services.
  auto orch = std::make_shared<orchestration::Orchestration>(
      acap::Settings{cfg.DiskLocation, cfg.AllowInsecurePullAddress,
                     {cfg.FlashReserveMultiplier, cfg.MemoryReserveMultiplier}},
      orchestration::OrchestratorSettings{cfg.OrchestratorFrequency, cfg.OrchestratorMaxFrequency, cfg.FlashLocation,
                                          [disk = cfg.DiskLocation] { return card::EnsureFolder(disk); }});
  list->Add(Stage::Cloud, orch);
  list->Add(Stage::Cloud,
            std::make_shared<cloud_tunnel::CloudTunnelService>(cloud_tunnel::CloudTunnelService::Options{
                channels.channels,
                [orch]() -> std::shared_ptr<controller::ManualOrchestrator> {
                  auto o = orch->Get();
                  if (!o) return nullptr;
                  return std::make_shared<controller::ManualOrchestratorOf<orchestration::Orchestrator>>(o);
                }}),
            Closing::Together);
  list->Add(Stage::Online, std::make_shared<PasswordRotation>());
  list->Add(Stage::Online, std::make_shared<orchestration::Loop>(orch));
  device_checker::Options dc = device_checker::OptionsFromFrequency(cfg.DeviceCheckerFrequency);
  dc.MotionHost = cfg.VideoManagerMotionDetectionHost;
  dc.MotionPort = cfg.VideoManagerMotionDetectionPort;
  dc.Channels = channels;
  list->Add(Stage::Online, std::make_shared<device_checker::CheckerService>(std::move(dc), [orch] {
              std::shared_ptr<acap::PackageManager> packages = orch->Packages();
              return packages ? packages->CachedApps() : std::pair<std::vector<manifest::App>, bool>{};
            }));
  EventCheckerOptions eo;
  eo.FrequencyRate = cfg.ClaimsCheckFrequency;
  eo.RegistryURL = cfg.GlobalRegistrationURL;
  list->Add(Stage::Online, std::make_shared<CloudEventChecker>(std::move(eo)));
  list->Add(Stage::Online, std::make_shared<events::IPChangedEvents>());
  list->Add(Stage::Online, std::make_shared<events::RecordingEvents>(recordings));
  if (cfg.EnableHTTPSSupport) {
    list->Add(Stage::Online, std::make_shared<events::DeviceLinkWatch>(cfg.DeviceLinkPollInterval));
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
  c.device = NewRequesters(RequestersOptions{cfg.FlashLocation, cfg.FlashPermissions(),
                                             onboarding::RegistryOptions::FromConfig(cfg), camera,
                                             cfg.DeviceDefaultPassword});
  c.camera = NewCameraSettings(CameraSettingsOptions{cfg.EnableHTTPSSupport, cfg.VideoManagerAPI,
                                                     cfg.SupportedFirmwareVersions, cfg.OutdatedFirmwareVersions,
                                                     cfg.CertifiedDeviceModels},
                               c.channels, probes);
  c.storage = std::make_shared<card::StorageParts>(cfg.FlashLocation, cfg.DiskLocation);
  c.onboarding = std::make_shared<onboarding::Parts>(onboarding::Coordinator::Options::FromConfig(cfg));
  c.services = Services(cfg, c.channels, probes);
  return c;
}

}  // namespace vexo::application
