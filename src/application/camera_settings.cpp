/*
 * Adapts the DNS, NTP, capability and compatibility code to the one interface that start-up calls.
 * The DNS and NTP calls pass straight through to the camera. Building the capabilities manager
 * gathers its dependencies, fills the channel stores from the camera's IDs and then reads the
 * capabilities; the compatibility check takes that manager from the Local it is given. Both draw
 * on one API list held by the object, so whichever runs first asks for it. Failures while reading
 * capabilities are logged and do not stop the sequence.
 */
#include "src/application/camera_settings.h"

#include "src/application/compatibility.h"
#include "src/infrastructure/apidiscovery/apidiscovery.h"
#include "src/infrastructure/config/device/action/action.h"
#include "src/infrastructure/config/device/device_config.h"
#include "src/infrastructure/dns/dns.h"
#include "src/infrastructure/ntp/ntp.h"
#include "src/infrastructure/recordings/recordings.h"
#include "src/infrastructure/sd/sd.h"
#include "src/infrastructure/status/status.h"
#include "src/infrastructure/utils/device_info.h"
#include "src/logger/logger.h"
#include "src/models/axis_capabilities/device_link.h"
#include "src/models/axis_capabilities/manager.h"

namespace vexo::application {

namespace {

using namespace lifecycle;

class CameraParts : public CameraSettings {
 public:
  CameraParts(CameraSettingsOptions o, channel::Stores stores, std::shared_ptr<axis_capabilities::WebServerProbes> probes)
      : o_(std::move(o)), stores_(std::move(stores)), probes_(std::move(probes)) {}
  Result<std::vector<std::string>> GetDNSServers(const Context& ctx, RequesterPtr camera) override {
    return dns::GetDNSServers(ctx, *camera);
  }
  Result<void> SetDNSServer(const Context& ctx, RequesterPtr camera, const std::vector<std::string>& servers) override {
    return dns::SetDNSServer(ctx, *camera, servers);
  }
  Result<std::vector<std::string>> GetNTPServers(const Context& ctx, RequesterPtr camera) override {
    // The result is a pair; its second half is dropped here, as callers want the server list
    // alone.
    auto got = ntp::GetNTPServersAndSync(ctx, *camera);
    if (!got) return errors::Fail(got.error());
    return std::move(got->first);
  }
  Result<void> SetNTPServers(const Context& ctx, RequesterPtr camera,
                             const std::vector<std::string>& servers) override {
    return ntp::SetNTPServers(ctx, *camera, servers);
  }

  // Needs l.camera to be set, since it is dereferenced for the API list. The manager is returned
  // even when reading the capabilities fails.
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
    // Reduces the card's information to its total size, and passes a failed read on as an error,
    // not as size 0.
    o.sdTotalSize = [](const Context& ctx, devicerequester::Requester& req) -> Result<int64_t> {
      auto disk = sd::GetSDInfo(ctx, req);
      if (!disk) return errors::Fail(disk.error());
      return disk->TotalSize;
    };
    auto m = axis_capabilities::NewAxisCapabilitiesManager(std::move(o));
    // The IDs come from the manager itself, so it has to be built before the stores can be filled.
    std::vector<std::string> ids = m->GetInternalCameraIDs(l.ctx);
    // With no IDs the stores are left as they are, and the capabilities are still read.
    if (!ids.empty()) {
      logger::Debug("initializing config stores with internal camera IDs", {logger::Strings("internalCameraIDs", ids)});
      channel::InitConfigStores(stores_, ids);
    }
    // Runs after the stores are filled. An error is logged and goes no further, so the caller
    // cannot tell from the return value that the read failed.
    if (auto r = m->ReadAll(l.ctx); !r) {
      logger::Error("failed to read capabilities during application startup", {logger::Err(r.error())});
    }
    return m;
  }

  void CompatibilityCheck(const Local& l) override {
    // Stays an empty function when there is no user service, and is passed on that way. Otherwise
    // the lambda holds its own copy of l.users.
    std::function<Result<bool>()> usersSynced;
    if (l.users) usersSynced = [u = l.users] { return u->AreUsersSynced(); };
    // A borrowed pointer into l.info's record, null without one; l outlives the check made below.
    const utils::BasicDeviceInformation* info = l.info ? l.info->record.get() : nullptr;
    // Captures this for the version and model lists, and is handed to the checker as its one
    // option.
    CompatibilityOption readers = [this](compatibilityChecker& c) {
      c.supportedFirmware = o_.SupportedFirmwareVersions;
      c.outdatedFirmware = o_.OutdatedFirmwareVersions;
      c.certifiedModels = o_.CertifiedDeviceModels;
      c.recordings = recordings::Camera();
      // The rules themselves are discarded: the check learns just whether they could be read.
      c.getActionRules = [](const Context& ctx, Requester& r) -> Result<void> {
        auto got = action::GetActionRules(ctx, r);
        if (!got) return errors::Fail(got.error());
        return errors::Ok();
      };
      // Copies the name and version of each service and leaves out the rest of its status.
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
  const CameraSettingsOptions o_;
  const channel::Stores stores_;
  const std::shared_ptr<axis_capabilities::WebServerProbes> probes_;
  // The camera's API list, asked once and shared by the capabilities manager
  // and the compatibility check.
  std::shared_ptr<apidiscovery::Once> apis_ = std::make_shared<apidiscovery::Once>();
};

}  // namespace

std::shared_ptr<lifecycle::CameraSettings> NewCameraSettings(
    CameraSettingsOptions o, channel::Stores stores, std::shared_ptr<axis_capabilities::WebServerProbes> probes) {
  return std::make_shared<CameraParts>(std::move(o), std::move(stores), std::move(probes));
}

}  // namespace vexo::application
