// What start-up holds of the other subsystems. The production wiring
// (src/application/wiring.cpp) builds the real components behind these
// interfaces and tests build fakes; start-up never sees a component's own type,
// and each component is reached one way: through its interface here. The
// services' adapters, beside each service in its own folder, see the same
// interfaces, so this module sits below them all.
//
// Two kinds of thing:
//   - what start-up sequences itself, in init and the onboarding loop: the
//     requesters and the device facts (Requesters), the device users, the
//     camera settings manager (CameraSettings), storage (Storage), onboarding
//     with its cloud addresses and the DMS (OnboardingGroup, Onboarding, DMS);
//   - the long-lived services (service.h), each with a name, a start and a stop,
//     in one list that start-up starts in order and Shutdown stops.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/infrastructure/dms/channels.h"
#include "src/interface/identity/device_id_source.h"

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
namespace vexo::device {
class deviceConfig;
}
namespace vexo::events {
class CapabilitiesPublisher;
}
namespace vexo::backoff {
class Backoff;
}

namespace vexo::lifecycle {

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

// The device's identity: read once at start-up (the device id from the
// registration on flash, the serial from the camera) and carried from there;
// the claim fills the organisation and, when it names one, the device id.
// Nothing reads the registration file for it again.
class DeviceIdentity {
 public:
  struct Value {
    std::string DeviceID;
    std::string OrgID;
    std::string SerialNumber;
  };
  DeviceIdentity() = default;
  explicit DeviceIdentity(Value v) : v_(std::move(v)) {}
  Value Get() const {
    std::lock_guard l(mu_);
    return v_;
  }
  std::string DeviceID() const {
    std::lock_guard l(mu_);
    return v_.DeviceID;
  }
  // The registration wrote the device id.
  void Registered(const std::string& deviceID) {
    std::lock_guard l(mu_);
    if (!deviceID.empty()) v_.DeviceID = deviceID;
  }
  // A claim was read: its organisation, and its device id when it has one.
  void Claimed(const std::string& deviceID, const std::string& orgID) {
    std::lock_guard l(mu_);
    if (!deviceID.empty()) v_.DeviceID = deviceID;
    v_.OrgID = orgID;
  }
  void SetSerialNumber(const std::string& serial) {
    std::lock_guard l(mu_);
    v_.SerialNumber = serial;
  }

 private:
  mutable std::mutex mu_;
  Value v_;
};

// Where components read the device id: from this identity, at each read (empty
// without one).
inline identity::DeviceIDSource DeviceIDOf(std::shared_ptr<const DeviceIdentity> identity) {
  return [identity = std::move(identity)] { return identity ? identity->DeviceID() : std::string(); };
}

// ---------------------------------------------------------------------------
// What init builds, in this order.

// The device-user manager and its password rotation.
class DeviceUsers {
 public:
  virtual ~DeviceUsers() = default;
  virtual Result<void> SyncUsers() = 0;
  // The initial password rotation (does nothing once done).
  virtual Result<void> DoOnce(const Context& ctx) = 0;
  // One rotation pass on the calling task, then the periodic rotation bound to
  // ctx (the password-rotation service).
  virtual void RunLoop(const Context& ctx) = 0;
  // The camera requester on the manager's root user, set as the manager's own
  // requester.
  virtual Result<RequesterPtr> NewCameraRequester() = 0;
  // Whether the camera's users match the manager's (the compatibility report).
  virtual Result<bool> AreUsersSynced() = 0;
};

// The requesters, the device users, the device facts and the migrations.
class Requesters {
 public:
  virtual ~Requesters() = default;
  // Its tokens name the device id of identity at each request.
  virtual Result<RequesterPtr> NewRegistryRequester(std::shared_ptr<const DeviceIdentity> identity) = 0;
  // The manager's device id comes from identity.
  virtual Result<std::shared_ptr<DeviceUsers>> NewDeviceUsers(const Context& ctx, RequesterPtr registry,
                                                              std::shared_ptr<const DeviceIdentity> identity) = 0;
  virtual Result<RequesterPtr> NewDeviceRequesterNoAuth() = 0;
  virtual Result<DeviceInfo> GetBasicDeviceInformation(const Context& ctx, RequesterPtr camera,
                                                       RequesterPtr noAuth) = 0;
  // The device id of the registration on flash (empty before registration).
  virtual std::string ReadDeviceID() = 0;
  // The pending migrations, their markers under the package data folder (the
  // camera's own in the agent), which is also the flash root of the permission
  // reset when the settings name none.
  virtual void MigrationExecute(const std::string& packageDataDir) = 0;
};

// What the camera settings manager needs to know.
struct Local;

// The camera settings: capabilities, compatibility, DNS and NTP.
class CameraSettings {
 public:
  virtual ~CameraSettings() = default;
  // API discovery, the capabilities manager and its first read.
  virtual std::shared_ptr<capabilities::Manager> NewCapabilities(const Local& l) = 0;
  // The compatibility report (logged only).
  virtual void CompatibilityCheck(const Local& l) = 0;
  // The camera's name-server and NTP clients (first-run defaults).
  virtual Result<std::vector<std::string>> GetDNSServers(const Context& ctx, RequesterPtr camera) = 0;
  virtual Result<void> SetDNSServer(const Context& ctx, RequesterPtr camera,
                                    const std::vector<std::string>& servers) = 0;
  virtual Result<std::vector<std::string>> GetNTPServers(const Context& ctx, RequesterPtr camera) = 0;
  virtual Result<void> SetNTPServers(const Context& ctx, RequesterPtr camera,
                                     const std::vector<std::string>& servers) = 0;
};

// What a card's set-up did to it: found it encrypted and formatted already and
// left it as it was, or unmounted it, prepared it and had the camera mount it
// again (a new mount on DISK_LOCATION, which is then the card set up).
enum class CardSetUp { AsItWas, MountedAgain };

// The SD card and the flash: the passphrase keeper, the disk set-up over it,
// the critical files and the file log.
class Storage {
 public:
  virtual ~Storage() = default;
  // Sends the passphrase the flash keeps to the cloud and removes the file once
  // the cloud has it; nothing without a file.
  virtual Result<void> BackupPassphraseToCloud(const Context& ctx) = 0;
  virtual Result<CardSetUp> EnsureDiskSetup(const Context& ctx) = 0;
  virtual bool IsNoSDCardDetected(const Error& err) = 0;
  virtual Result<void> WaitForDiskReady(const Context& ctx) = 0;
  virtual Result<void> SetMaxAgeDefault(const Context& ctx, const std::string& maxAge) = 0;
  virtual Result<void> VerifyCriticalFiles() = 0;
  virtual Result<void> EnableFileLogging() = 0;
  // The card on DISK_LOCATION as the mount table shows it now: a number that
  // every arrival of a mount there gets anew (a card put in, the same one back,
  // or one mounted again); none while nothing is mounted there.
  virtual std::optional<uint64_t> MountedCard() = 0;
  // Calls onChange (briefly, from the I/O runtime) after each change of the
  // mount table, for as long as the storage lives.
  virtual Result<void> WatchCard(std::function<void()> onChange) = 0;
  // A card mounted and set up after start-up gets its folders (the package
  // folder) and the file log goes on on it; "no SD card mounted at <folder>",
  // and nothing made, when no card is mounted on DISK_LOCATION now.
  virtual Result<void> PrepareCard() = 0;
};

// Built once the camera requester exists.
class StorageGroup {
 public:
  virtual ~StorageGroup() = default;
  // The passphrase keeper's device id comes from identity.
  virtual std::shared_ptr<Storage> NewStorage(RequesterPtr camera, RequesterPtr registry,
                                              std::shared_ptr<jobmonitor::Broker> broker,
                                              std::shared_ptr<const DeviceIdentity> identity) = 0;
};

// The onboarding status the loop acts on.
enum class OnboardingState : int { Unknown = 0, Registered = 1, Claimed = 2 };

// The onboarding coordinator: registration, claim and cloud addresses.
class Onboarding {
 public:
  virtual ~Onboarding() = default;
  virtual OnboardingState Status() = 0;
  // One registration attempt; a registry conflict is IsRegistrationConflict.
  virtual Result<void> Register(const Context& ctx) = 0;
  virtual bool IsRegistrationConflict(const Error& err) = 0;
  virtual Result<claims::Claims> CheckClaim(const Context& ctx) = 0;
  // Asked with a token for the identity's device id.
  virtual Result<config::CloudUrls> FetchCloudUrls(const Context& ctx) = 0;
  virtual Result<std::shared_ptr<identity::Auth>> CreateAuth(const std::string& deviceProxyURL,
                                                             const claims::Claims& c) = 0;
  virtual std::shared_ptr<claims::Gatherer> ClaimCheck() = 0;
  virtual std::shared_ptr<identity::KeyHandler> DeviceKeyHandler() = 0;
};

// The DMS client with its channel cache.
class DMS {
 public:
  virtual ~DMS() = default;
  virtual Result<void> PostDeviceWithRetry(const Context& ctx, const utils::RetryConfig& rc) = 0;
  virtual Result<void> PostCapabilitiesWithRetry(const Context& ctx, const capabilities::DeviceCapabilityRequest& doc,
                                                 const utils::RetryConfig& rc) = 0;
  // Through the cached client over the channels file.
  virtual Result<dms::K3KChannels> GetChannels(const Context& ctx, const utils::RetryConfig& rc) = 0;
};

// init and the onboarding loop.
class OnboardingGroup {
 public:
  virtual ~OnboardingGroup() = default;
  // The registry's tokens name the device id of identity at each request.
  virtual Result<std::shared_ptr<Onboarding>> CreateOnboarding(std::shared_ptr<const DeviceIdentity> identity) = 0;
  virtual Result<void> SaveCloudUrls(const config::CloudUrls& urls) = 0;
  virtual Result<config::CloudUrls> ReadCloudUrls() = 0;
  virtual std::shared_ptr<DMS> NewDMS(const std::string& gatewayURL, std::shared_ptr<claims::Gatherer> claims,
                                      std::shared_ptr<identity::JWTProvider> tokens) = 0;
};

// ---------------------------------------------------------------------------
// What the services get when they start. A service takes what it needs of it;
// a new input is a new field here, not a new argument list.

// Known from init on: all that a service starting before onboarding (a
// LocalService) sees.
struct Local {
  Context ctx;  // the application context
  RequesterPtr camera;
  RequesterPtr noAuth;
  std::mutex* profileLock = nullptr;  // shared by the device checker and the capabilities manager
  std::optional<DeviceInfo> info;
  std::shared_ptr<DeviceIdentity> identity;
  // The default recording configuration (for the capabilities manager and the
  // tunnel routes).
  std::shared_ptr<device::deviceConfig> defaultConfig;
  std::shared_ptr<capabilities::Manager> capabilities;  // absent until built
  std::shared_ptr<Onboarding> onboarding;
  std::shared_ptr<DeviceUsers> users;
  std::shared_ptr<jobmonitor::Broker> jobBroker;
  // The SD card and the flash: the passphrase keeper and the disk set-up.
  std::shared_ptr<Storage> storage;
  // The start-up back-off, one sequence never reset: the onboarding loop's
  // claim checks and certificate requests and the SD card's set-up draw from it.
  std::shared_ptr<backoff::Backoff> backoff;
  Spawn spawn;
};

// The device's DMS channel ids: empty until the channel list is read, at
// start-up or later by the background fetch. One value that every copy of
// Online shares, so a service built before the list came (the manifest
// requests) reads the ids at each use.
class ChannelIDs {
 public:
  std::vector<std::string> Get() const {
    std::lock_guard l(mu_);
    return ids_;
  }
  void Set(std::vector<std::string> ids) {
    std::lock_guard l(mu_);
    ids_ = std::move(ids);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ids_;
};

// Known once the device is onboarded: what the services of the later stages
// (OnlineServices) get.
struct Online : Local {
  std::shared_ptr<const claims::Claims> claims;
  std::shared_ptr<const config::CloudUrls> urls;
  std::shared_ptr<identity::Auth> auth;
  std::shared_ptr<identity::JWTProvider> tokens;
  std::shared_ptr<DMS> dms;
  // The one path of every capability post, the start-up one included, made with
  // the DMS client so nothing can post around it.
  std::shared_ptr<events::CapabilitiesPublisher> publisher;
  std::shared_ptr<ChannelIDs> channelIDs = std::make_shared<ChannelIDs>();
  // The channel list as read, for the services of the Channels stage, which
  // start once it is known (empty before).
  dms::K3KChannels channels;
  // The capability document as published (empty when publishing failed).
  std::shared_ptr<const capabilities::DeviceCapabilityRequest> published;
};

}  // namespace vexo::lifecycle
