// What start-up calls of the other subsystems, in groups by phase. Each slot is
// a plain function (or a small record of functions) that the production wiring
// (wiring.cpp) binds to the real component and tests bind to fakes; start-up
// never sees a component's own type, so a component is replaced by filling one
// slot, without touching the lifecycle.
//
// The groups, in the order start-up uses them:
//   DeviceGroup      init: the requesters, the device users, the device facts, migrations
//   CameraGroup      init: the camera settings (capabilities, compatibility, DNS, NTP)
//   StorageGroup     init: the SD-card passphrase keeper and the disk over it
//   OnboardingGroup  init and the onboarding loop: coordinator, cloud addresses, DMS
//   LocalServices    Run, before onboarding: the local status server, the lower-frequency checker
//   OnlineServices   Run, after onboarding: the cloud tunnel, the orchestrator, the health job
//                    and the camera-watching services
//   DiagnosticsGroup New: the diagnostics tunnels (stopped by Shutdown)
//
// A slot that no component fills yet is filled by a stand-in (standins.h); the
// list of those is in one place there.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"
#include "src/application/events/publisher.h"
#include "src/infrastructure/dms/channels.h"

namespace vexo::capabilities {
class Manager;
struct DeviceCapabilityRequest;
}  // namespace vexo::capabilities
namespace vexo::claims {
struct Claims;
class Gatherer;
}  // namespace vexo::claims
namespace vexo::identity {
class Auth;
class JWTProvider;
class KeyHandler;
}  // namespace vexo::identity
namespace vexo::devicerequester {
class Requester;
}
namespace vexo::jobmonitor {
class Broker;
}
namespace vexo::config {
struct CloudUrls;
}
namespace vexo::utils {
struct RetryConfig;
struct BasicDeviceInformation;
}  // namespace vexo::utils
namespace vexo::onboarding {
class Coordinator;
}
namespace vexo::identitymanager {
class UserIdentityManagement;
}
namespace vexo::dms {
class Client;
}
namespace vexo::device {
class deviceConfig;
}
namespace vexo::acap {
class PackageManager;
}
namespace vexo::orchestration {
class Orchestrator;
}

namespace vexo::application {

using RequesterPtr = std::shared_ptr<devicerequester::Requester>;

// Starts a long-lived task bound to the application context (owned by the
// application's supervisor).
using Spawn = std::function<void(std::string name, std::function<void()> fn)>;

// The facts of the basic device information that start-up uses.
struct DeviceInfo {
  std::string Version;  // firmware version
  std::string ProdNbr;
  std::string SerialNumber;
  // The whole record as the camera gave it, for the components that read more
  // of it (absent in tests).
  std::shared_ptr<const utils::BasicDeviceInformation> record;
};

// ---------------------------------------------------------------------------
// Components start-up holds.

// The device-user manager and its password rotation.
struct DeviceUsers {
  std::function<Result<void>()> SyncUsers;
  // The initial password rotation (does nothing once done).
  std::function<Result<void>(const Context& ctx)> DoOnce;
  // One rotation pass on the calling task, then the periodic rotation in a
  // background task bound to ctx.
  std::function<void(const Context& ctx)> RunLoop;
  // The camera requester on the manager's root user, set as the manager's own
  // requester.
  std::function<Result<RequesterPtr>()> NewCameraRequester;
  // The manager itself, for the components that take it (absent in tests).
  std::shared_ptr<identitymanager::UserIdentityManagement> manager;
};

// SD-card set-up and readiness.
struct Disk {
  std::function<Result<void>(const Context& ctx)> EnsureDiskSetup;
  std::function<bool(const Error& err)> IsNoSDCardDetected;
  std::function<Result<void>(const Context& ctx)> WaitForDiskReady;
  std::function<Result<void>(const Context& ctx, const std::string& maxAge)> SetMaxAgeDefault;
};

// The SD-card passphrase keeper and the disk set-up that uses it.
struct Storage {
  std::function<Result<void>(const Context& ctx)> BackupPassphraseToCloud;
  Disk disk;
};

// The onboarding status the loop acts on.
enum class OnboardingState : int { Unknown = 0, Registered = 1, Claimed = 2 };

// The onboarding coordinator: registration, claim and cloud addresses.
struct Onboarding {
  std::function<OnboardingState()> Status;
  // One registration attempt; a registry conflict is IsRegistrationConflict.
  std::function<Result<void>(const Context& ctx)> Register;
  std::function<bool(const Error& err)> IsRegistrationConflict;
  std::function<Result<claims::Claims>(const Context& ctx)> CheckClaim;
  std::function<Result<config::CloudUrls>(const Context& ctx, const std::string& deviceID)> FetchCloudUrls;
  std::function<Result<std::shared_ptr<identity::Auth>>(const std::string& deviceProxyURL, const claims::Claims& c)>
      CreateAuth;
  std::shared_ptr<claims::Gatherer> ClaimCheck;
  std::shared_ptr<identity::KeyHandler> DeviceKeyHandler;
  // The coordinator itself, for the components that take it (absent in tests).
  std::shared_ptr<onboarding::Coordinator> coordinator;
};

// The DMS client with its channel cache.
struct DMS {
  std::function<Result<void>(const Context& ctx, const utils::RetryConfig& rc)> PostDeviceWithRetry;
  std::function<Result<void>(const Context& ctx, const capabilities::DeviceCapabilityRequest& doc,
                             const utils::RetryConfig& rc)>
      PostCapabilitiesWithRetry;
  // Through the cached client over the channels file.
  std::function<Result<dms::K3KChannels>(const Context& ctx, const utils::RetryConfig& rc)> GetChannels;
  // The client itself, for the capability publishers (absent in tests).
  std::shared_ptr<dms::Client> client;
};

// The local status server (an interface: the server is start-up's own).
class LocalServer {
 public:
  virtual ~LocalServer() = default;
  virtual Result<void> Shutdown(const Context& ctx) = 0;
  virtual std::string ListeningAddress() const = 0;
  // Address, TLS flag and whether a listener exists.
  virtual std::tuple<std::string, bool, bool> StatusListenerAddr() const = 0;
  virtual void SetAuthHandle(std::shared_ptr<identity::Auth> auth) = 0;
};

struct LocalServerConfig {
  std::string ListenAddr;
  std::string HTTPSListenAddr;
  bool HTTPEnabled = false;
  bool HTTPSEnabled = false;
  std::string TLSCertPath;
  std::string TLSKeyPath;
  std::string FlashRoot;
  std::shared_ptr<const Onboarding> onboarding;
  RequesterPtr Req;
  std::optional<DeviceInfo> BasicDeviceInfo;
  std::shared_ptr<jobmonitor::Broker> JobBroker;
};

// The diagnostics tunnels (remote device access).
struct Diagnostics {
  std::function<void(std::shared_ptr<identity::KeyHandler> keys, LocalServer* status)> StartUnclaimedDeviceServer;
  std::function<void(const Context& ctx, const std::string& diagnosticsURL, const std::string& rdaURL,
                     const std::string& deviceID, std::shared_ptr<identity::KeyHandler> keys, LocalServer* status)>
      StartClaimedDeviceServer;
  std::function<Result<void>(const Context& ctx)> Close;
};

// The orchestrator of the camera's other applications (built after onboarding).
struct Orchestrator {
  std::function<void(const Context& ctx)> Run;
  // The orchestrator itself (ForceCheck and State, for the tunnel routes; absent
  // in tests).
  std::shared_ptr<orchestration::Orchestrator> manual;
  // The camera's package manager that it drives (absent in tests).
  std::shared_ptr<acap::PackageManager> packages;
};

// The cloud tunnel server.
struct TunnelServer {
  std::function<Error()> ListenAndServe;
  // Starts serving in the background without a thread of its own; onEnd gets
  // what ListenAndServe would return.
  std::function<void(std::function<void(Error)> onEnd)> Start;
  std::function<Result<void>(const Context& ctx)> Close;
};

// ---------------------------------------------------------------------------
// What the services get when they start. A service takes what it needs of it;
// a new input is a new field here, not a new argument list.

// Known from init on.
struct Local {
  Context ctx;  // the application context
  RequesterPtr camera;
  RequesterPtr noAuth;
  std::mutex* profileLock = nullptr;  // shared by the device checker and the capabilities manager
  std::optional<DeviceInfo> info;
  // The default recording configuration (for the capabilities manager and the
  // tunnel routes).
  std::shared_ptr<device::deviceConfig> defaultConfig;
  std::shared_ptr<capabilities::Manager> capabilities;  // absent until built
  std::shared_ptr<const Onboarding> onboarding;
  std::shared_ptr<const DeviceUsers> users;
  std::shared_ptr<jobmonitor::Broker> jobBroker;
  Spawn spawn;
};

// Known once the device is online.
struct Online : Local {
  std::shared_ptr<const claims::Claims> claims;
  std::shared_ptr<const config::CloudUrls> urls;
  std::shared_ptr<identity::Auth> auth;
  std::shared_ptr<identity::JWTProvider> tokens;
  std::shared_ptr<const DMS> dms;
  // The one path of every capability post, the start-up one included, made with
  // the DMS client so nothing can post around it.
  std::shared_ptr<events::CapabilitiesPublisher> publisher;
  std::vector<std::string> channelIDs;  // empty when the channel list could not be read
  // Set once the orchestrator is built (absent for the health job).
  std::shared_ptr<const Orchestrator> orchestrator;
};

// ---------------------------------------------------------------------------
// The groups.

// init, in this order.
struct DeviceGroup {
  std::function<Result<RequesterPtr>()> NewRegistryRequester;
  std::function<Result<DeviceUsers>(const Context& ctx, RequesterPtr registry, Spawn spawn)> NewDeviceUsers;
  std::function<Result<RequesterPtr>()> NewDeviceRequesterNoAuth;
  std::function<Result<DeviceInfo>(const Context& ctx, RequesterPtr camera, RequesterPtr noAuth)>
      GetBasicDeviceInformation;
  std::function<void()> MigrationExecute;
};

// init: the camera settings.
struct CameraGroup {
  // API discovery, the capabilities manager and its first read.
  std::function<std::shared_ptr<capabilities::Manager>(const Local& l)> NewCapabilities;
  // The compatibility report (logged only).
  std::function<void(const Local& l)> CompatibilityCheck;
  // The camera's name-server and NTP clients (first-run defaults).
  std::function<Result<std::vector<std::string>>(const Context& ctx, RequesterPtr camera)> GetDNSServers;
  std::function<Result<void>(const Context& ctx, RequesterPtr camera, const std::vector<std::string>& servers)>
      SetDNSServer;
  std::function<Result<std::vector<std::string>>(const Context& ctx, RequesterPtr camera)> GetNTPServers;
  std::function<Result<void>(const Context& ctx, RequesterPtr camera, const std::vector<std::string>& servers)>
      SetNTPServers;
  // Whether the camera's own web server answers HTTPS only (the local server's
  // plain listener then stays off).
  std::function<bool()> CameraWebServerIsHTTPSOnly;
};

// init: built once the camera requester exists.
struct StorageGroup {
  std::function<Storage(RequesterPtr camera, RequesterPtr registry, std::shared_ptr<jobmonitor::Broker> broker)>
      NewStorage;
};

// init and the onboarding loop.
struct OnboardingGroup {
  std::function<Result<Onboarding>()> CreateOnboarding;
  std::function<Result<void>(const config::CloudUrls& urls)> SaveCloudUrls;
  std::function<Result<config::CloudUrls>()> ReadCloudUrls;
  std::function<DMS(const std::string& gatewayURL, std::shared_ptr<claims::Gatherer> claims,
                    std::shared_ptr<identity::JWTProvider> tokens, const std::string& channelsFile)>
      NewDMS;
};

// Run, before onboarding: started in this order.
struct LocalServices {
  std::function<Result<std::shared_ptr<LocalServer>>(const LocalServerConfig& cfg)> StartServer;
  std::function<void(const Local& l)> StartLowerFrequencyChecker;
};

// Run, once the device is online.
struct OnlineServices {
  // After the channel list is known, from a start-up task: the channels with a
  // recording rule and their rules, in the same order.
  std::function<void(const Online& o, const std::vector<std::string>& channelIDs,
                     const std::vector<std::string>& recordingRules)>
      StartHealthJob;
  std::function<Result<void>()> VerifyCriticalFiles;
  std::function<Orchestrator(const Online& o)> NewOrchestrator;
  // The routes served through the cloud tunnel.
  std::function<http::Handler(const Online& o, const Orchestrator& orchestrator)> TunnelRoutes;
  std::function<TunnelServer(const std::string& rhpHost, std::function<Result<std::string>()> tokenFunc,
                             http::Handler handler)>
      NewTunnelServer;
  std::function<Result<void>()> EnableFileLogging;
  // The camera-watching services, started in this order once storage is ready;
  // a failure of the two event services ends start-up.
  std::function<void(const Online& o)> StartDeviceChecker;
  std::function<void(const Online& o)> StartEventsCheck;
  std::function<Result<void>(const Online& o)> StartIPChangedEventService;
  std::function<Result<void>(const Online& o)> StartRecordingEventService;
  // With HTTPS support only; doc is the capability document as published (empty
  // when publishing failed).
  std::function<void(const Online& o, const capabilities::DeviceCapabilityRequest& doc)> StartDeviceLinkWatcher;
};

struct DiagnosticsGroup {
  std::function<Diagnostics()> NewDiagnostics;
};

// Everything start-up builds and starts.
struct Components {
  DeviceGroup device;
  CameraGroup camera;
  StorageGroup storage;
  OnboardingGroup onboarding;
  LocalServices local;
  OnlineServices online;
  DiagnosticsGroup diagnostics;
};

// The production wiring: the real components, stand-ins where none is built yet.
Components DefaultComponents();

}  // namespace vexo::application
