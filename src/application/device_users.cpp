#include "src/application/device_users.h"

#include "src/application/device_requester.h"
#include "src/infrastructure/identitymanager/user_identity.h"

namespace vexo::application {

Result<DeviceUsers> NewDeviceUsers(const Context& ctx, RequesterPtr gr, Spawn spawn) {
  identitymanager::UserIdentityManagement::Options opts;
  (void)spawn;  // the rotation is a periodic job on the shared pool, not a task of its own
  std::shared_ptr<identitymanager::UserIdentityManagement> m =
      identitymanager::NewIdentityManagement(ctx, std::move(gr), std::move(opts));
  if (!m->RootUser) return errors::Fail(errors::Error::New("failed to initialize users"));
  DeviceUsers u;
  u.SyncUsers = [m] { return m->SyncUsers(); };
  u.DoOnce = [m](const Context& c) { return m->DoOnce(c); };
  u.RunLoop = [m](const Context& c) { m->RunLoop(c); };
  u.NewCameraRequester = [m]() -> Result<RequesterPtr> {
    auto r = NewDeviceRequester(m->RootUser);
    if (!r) return errors::Fail(r.error());
    m->SetDeviceRequester(*r);
    return RequesterPtr(*r);
  };
  u.manager = std::move(m);
  return u;
}

}  // namespace vexo::application
