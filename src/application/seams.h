// What the application's start-up calls of the other subsystems, as narrow
// interfaces. The application builds every component through a Factory, so the
// start-up order, the retries and the failure rules can be tested with fakes, and
// a component can be swapped without touching the lifecycle.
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
#include "src/infrastructure/config/config.h"
#include "src/infrastructure/utils/retry.h"
#include "src/interface/capabilities/capabilities.h"
#include "src/interface/claims/claims.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/interface/identity/identity.h"
#include "src/jobmonitor/job_monitor.h"

namespace vexo::application {

using RequesterPtr = std::shared_ptr<devicerequester::Requester>;

// The onboarding status the loop acts on.
enum class OnboardingState : int { Unknown = 0, Registered = 1, Claimed = 2 };

// The onboarding coordinator: registration, claim and cloud addresses.
class Onboarding {
 public:
  virtual ~Onboarding() = default;
  virtual OnboardingState Status() = 0;
  // One registration attempt; a registry conflict is IsRegistrationConflict.
  virtual Result<void> Register(const Context& ctx) = 0;
  virtual bool IsRegistrationConflict(const Error& err) const = 0;
  virtual Result<claims::Claims> CheckClaim(const Context& ctx) = 0;
  virtual Result<config::CloudUrls> FetchCloudUrls(const Context& ctx, const std::string& deviceID) = 0;
  virtual Result<std::shared_ptr<identity::Auth>> CreateAuth(const std::string& deviceProxyURL,
                                                             const claims::Claims& c) = 0;
  virtual std::shared_ptr<claims::Gatherer> ClaimCheck() = 0;
  virtual std::shared_ptr<identity::KeyHandler> DeviceKeyHandler() = 0;
};

// The device-user manager and its password rotation.
class DeviceUsers {
 public:
  virtual ~DeviceUsers() = default;
  virtual Result<void> SyncUsers() = 0;
  // The initial password rotation (does nothing once done).
  virtual Result<void> DoOnce(const Context& ctx) = 0;
  // One rotation pass on the calling task, then the periodic rotation in a
  // background task bound to ctx.
  virtual void RunLoop(const Context& ctx) = 0;
};

// The SD-card passphrase keeper.
class Passphrase {
 public:
  virtual ~Passphrase() = default;
  virtual Result<void> BackupToCloud(const Context& ctx) = 0;
};

// SD-card set-up and readiness.
class Disk {
 public:
  virtual ~Disk() = default;
  virtual Result<void> EnsureDiskSetup(const Context& ctx) = 0;
  virtual bool IsNoSDCardDetected(const Error& err) const = 0;
  virtual Result<void> WaitForDiskReady(const Context& ctx) = 0;
  virtual Result<void> SetMaxAgeDefault(const Context& ctx, const std::string& maxAge) = 0;
};

// One DMS channel and the channel list.
struct DMSChannel {
  std::string OnDeviceID;
  std::string MetadataChannelID;
};
struct DMSChannels {
  std::map<std::string, DMSChannel> Channels;
  // The id of a channel whose on-device id is "I0" (any case), or an error.
  Result<std::string> PrimaryChannel() const;
  std::vector<std::string> AllChannelIDs() const;
};

// The DMS client with its channel cache.
class DMS {
 public:
  virtual ~DMS() = default;
  virtual Result<void> PostDeviceWithRetry(const Context& ctx, const utils::RetryConfig& rc) = 0;
  virtual Result<void> PostCapabilitiesWithRetry(const Context& ctx, const capabilities::DeviceCapabilityRequest& doc,
                                                 const utils::RetryConfig& rc) = 0;
  // Through the cached client over the channels file.
  virtual Result<DMSChannels> GetChannels(const Context& ctx, const utils::RetryConfig& rc) = 0;
};

// The facts of the basic device information that start-up uses.
struct DeviceInfo {
  std::string Version;  // firmware version
  std::string ProdNbr;
  std::string SerialNumber;
};

// The local status server.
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
  std::shared_ptr<Onboarding> onboarding;
  RequesterPtr Req;
  std::optional<DeviceInfo> BasicDeviceInfo;
  std::shared_ptr<jobmonitor::Broker> JobBroker;
};

// The diagnostics tunnels (remote device access).
class Diagnostics {
 public:
  virtual ~Diagnostics() = default;
  virtual void StartUnclaimedDeviceServer(std::shared_ptr<identity::KeyHandler> keys, LocalServer* status) = 0;
  virtual void StartClaimedDeviceServer(const Context& ctx, const std::string& diagnosticsURL,
                                        const std::string& rdaURL, const std::string& deviceID,
                                        std::shared_ptr<identity::KeyHandler> keys, LocalServer* status) = 0;
  virtual Result<void> Close(const Context& ctx) = 0;
};

// The orchestrator of the camera's other applications (built after onboarding).
class Orchestrator {
 public:
  virtual ~Orchestrator() = default;
  virtual void Run(const Context& ctx) = 0;
};

// The cloud tunnel server.
class TunnelServer {
 public:
  virtual ~TunnelServer() = default;
  virtual Error ListenAndServe() = 0;
  // Starts serving in the background without a thread of its own; onEnd gets
  // what ListenAndServe would return.
  virtual void Start(std::function<void(Error)> onEnd) = 0;
  virtual Result<void> Close(const Context& ctx) = 0;
};

// Starts a long-lived task bound to the application context (owned by the
// application's supervisor).
using Spawn = std::function<void(std::string name, std::function<void()> fn)>;

// Builds the components. The production factory (DefaultFactory) wires the real
// packages; tests give fakes.
class Factory {
 public:
  virtual ~Factory() = default;

  // --- init ---
  virtual Result<RequesterPtr> GlobalRegistrationRequest() = 0;
  virtual Result<std::shared_ptr<DeviceUsers>> NewIdentityManagement(const Context& ctx, RequesterPtr gr,
                                                                     Spawn spawn) = 0;
  virtual Result<RequesterPtr> NewDeviceRequester(DeviceUsers& users) = 0;
  virtual Result<RequesterPtr> NewDeviceRequesterNoAuth() = 0;
  virtual std::shared_ptr<Passphrase> NewPassphraseManager(RequesterPtr camera, RequesterPtr gr) = 0;
  virtual Result<DeviceInfo> GetBasicDeviceInformation(const Context& ctx, RequesterPtr camera,
                                                       RequesterPtr noAuth) = 0;
  // API discovery, the capabilities manager with its first read and the
  // compatibility report.
  virtual std::shared_ptr<capabilities::Manager> NewCapabilities(const Context& ctx, RequesterPtr camera,
                                                                 std::mutex& profileLock) = 0;
  virtual void CompatibilityCheck(const Context& ctx, RequesterPtr camera, const std::optional<DeviceInfo>& info) = 0;
  virtual void MigrationExecute() = 0;
  virtual Result<std::vector<std::string>> GetDNSServers(const Context& ctx, RequesterPtr camera) = 0;
  virtual Result<void> SetDNSServer(const Context& ctx, RequesterPtr camera,
                                    const std::vector<std::string>& servers) = 0;
  virtual Result<std::vector<std::string>> GetNTPServers(const Context& ctx, RequesterPtr camera) = 0;
  virtual Result<void> SetNTPServers(const Context& ctx, RequesterPtr camera,
                                     const std::vector<std::string>& servers) = 0;
  virtual Result<std::shared_ptr<Onboarding>> CreateOnboarding() = 0;
  virtual std::shared_ptr<Disk> NewDisk(RequesterPtr camera, std::shared_ptr<Passphrase> passphrase,
                                        std::shared_ptr<jobmonitor::Broker> broker) = 0;
  virtual std::shared_ptr<Diagnostics> NewDiagnostics() = 0;

  // --- Run ---
  virtual Result<std::shared_ptr<LocalServer>> StartServer(const LocalServerConfig& cfg) = 0;
  virtual bool CameraWebServerIsHTTPSOnly() = 0;
  virtual void StartLowerFrequencyChecker(const Context& ctx, RequesterPtr camera, Spawn spawn) = 0;
  virtual Result<void> SaveCloudUrls(const config::CloudUrls& urls) = 0;
  virtual Result<config::CloudUrls> ReadCloudUrls() = 0;
  virtual std::shared_ptr<DMS> NewDMS(const std::string& gatewayURL, std::shared_ptr<claims::Gatherer> claims,
                                      std::shared_ptr<identity::JWTProvider> tokens,
                                      const std::string& channelsFile) = 0;
  virtual Result<void> VerifyCriticalFiles() = 0;
  virtual void StartHealthJob(const Context& ctx, std::shared_ptr<identity::JWTProvider> tokens,
                              const config::CloudUrls& urls, const std::vector<std::string>& channelIDs,
                              const std::vector<std::string>& recordingRules, RequesterPtr camera, Spawn spawn) = 0;
  virtual std::shared_ptr<Orchestrator> NewOrchestrator(const Context& ctx, const config::CloudUrls& urls,
                                                        std::shared_ptr<identity::JWTProvider> tokens,
                                                        const claims::Claims& c, std::shared_ptr<Onboarding> onb,
                                                        const std::vector<std::string>& channelIDs,
                                                        RequesterPtr camera,
                                                        std::shared_ptr<jobmonitor::Broker> broker, Spawn spawn) = 0;
  // The routes served through the cloud tunnel.
  virtual http::Handler TunnelRoutes(RequesterPtr camera, std::shared_ptr<capabilities::Manager> caps,
                                     std::shared_ptr<Orchestrator> orchestrator) = 0;
  virtual std::unique_ptr<TunnelServer> NewTunnelServer(const std::string& rhpHost,
                                                        std::function<Result<std::string>()> tokenFunc,
                                                        http::Handler handler) = 0;
  virtual Result<void> EnableFileLogging() = 0;
  // The camera-configuration services started once online: device checker, cloud
  // event checker, the address-change and recording event services (their
  // failures end start-up), and the device-link watcher with HTTPS support.
  virtual void StartDeviceChecker(const Context& ctx, RequesterPtr camera, RequesterPtr noAuth,
                                  std::mutex& profileLock, Spawn spawn) = 0;
  virtual void StartEventsCheck(const Context& ctx, std::shared_ptr<Onboarding> onb,
                                std::shared_ptr<identity::Auth> auth, RequesterPtr camera, Spawn spawn) = 0;
  virtual Result<void> StartIPChangedEventService(const Context& ctx, RequesterPtr camera,
                                                  std::shared_ptr<capabilities::Manager> caps,
                                                  std::shared_ptr<DMS> dms, Spawn spawn) = 0;
  virtual Result<void> StartRecordingEventService(const Context& ctx, RequesterPtr camera,
                                                  std::shared_ptr<capabilities::Manager> caps,
                                                  std::shared_ptr<DMS> dms, Spawn spawn) = 0;
  virtual void StartDeviceLinkWatcher(const Context& ctx, std::shared_ptr<capabilities::Manager> caps,
                                      std::shared_ptr<DMS> dms, const capabilities::DeviceCapabilityRequest& doc,
                                      Spawn spawn) = 0;
};

// The production wiring.
std::unique_ptr<Factory> DefaultFactory();

}  // namespace vexo::application
