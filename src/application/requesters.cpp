/*
 * Adapts the start-up code's Requesters interface to the functions that do the work. The factory
 * at the end moves one set of options into a single object, and each method draws its settings
 * from there. Requesters made by one call are handed back and passed in again by the caller to
 * later ones, since the object keeps none of them. Failures come back as the error of the
 * underlying call, unchanged.
 */
#include "src/application/requesters.h"

#include "src/application/device_requester.h"
#include "src/application/device_users.h"
#include "src/application/migration/migration.h"
#include "src/infrastructure/utils/device_id.h"
#include "src/infrastructure/utils/device_info.h"

namespace vexo::application {

namespace {

using namespace lifecycle;

class DeviceParts : public Requesters {
 public:
  explicit DeviceParts(RequestersOptions o) : o_(std::move(o)) {}
  Result<RequesterPtr> NewRegistryRequester(std::shared_ptr<const DeviceIdentity> identity) override {
    // The lambda shares ownership of the identity and asks it for the ID at each call, so a later
    // change of ID is seen.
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
    uo.DeviceID = lifecycle::DeviceIDOf(identity);
    return application::NewDeviceUsers(ctx, std::move(registry), std::move(uo));
  }
  Result<RequesterPtr> NewDeviceRequesterNoAuth() override {
    auto r = application::NewDeviceRequesterNoAuth(o_.Camera);
    if (!r) return errors::Fail(r.error());
    return RequesterPtr(*r);
  }
  Result<DeviceInfo> GetBasicDeviceInformation(const Context& ctx, RequesterPtr camera, RequesterPtr noAuth) override {
    // Raw pointers suffice here: the by-value parameters hold both requesters until the call
    // returns.
    auto info = utils::GetBasicDeviceInformation(ctx, camera.get(), noAuth.get());
    if (!info) return errors::Fail(info.error());
    auto record = std::make_shared<const utils::BasicDeviceInformation>(std::move(*info));
    // A reference into the shared record, which is returned whole beside the three fields picked
    // from it.
    const utils::PropertyList& p = record->Data.propertyList;
    return DeviceInfo{p.Version, p.ProdNbr, p.SerialNumber, record};
  }
  std::string ReadDeviceID() override { return utils::GetDeviceID(o_.FlashLocation); }
  void MigrationExecute(const std::string& packageDataDir) override {
    const std::string dataDir = storage::CleanPath(packageDataDir);
    migration::Options o;
    o.folder = dataDir + "/migration/";
    storage::FlashPermissions p = o_.Permissions;
    // A configured root wins; only an empty one falls back to the data directory. With dataDir
    // "/data/app" and no root, permissions apply to "/data/app" and the migration folder is
    // "/data/app/migration/".
    if (p.Root.empty()) p.Root = dataDir;
    o.permissions = [p] { return p; };
    migration::ExecuteWith(o);
  }

 private:
  // Const, so no call can alter what the next one sees; MigrationExecute fills in the root on a
  // copy.
  const RequestersOptions o_;
};


}  // namespace

std::shared_ptr<lifecycle::Requesters> NewRequesters(RequestersOptions o) {
  return std::make_shared<DeviceParts>(std::move(o));
}

}  // namespace vexo::application
