#include "src/application/device_users.h"

#include "src/application/device_requester.h"

namespace vexo::application {

namespace {

class ManagedUsers : public DeviceUsers {
 public:
  explicit ManagedUsers(std::shared_ptr<identitymanager::UserIdentityManagement> m) : m_(std::move(m)) {}
  Result<void> SyncUsers() override { return m_->SyncUsers(); }
  Result<void> DoOnce(const Context& ctx) override { return m_->DoOnce(ctx); }
  void RunLoop(const Context& ctx) override { m_->RunLoop(ctx); }
  identitymanager::UserIdentityManagement& manager() { return *m_; }

 private:
  std::shared_ptr<identitymanager::UserIdentityManagement> m_;
};

}  // namespace

Result<std::shared_ptr<DeviceUsers>> NewDeviceUsers(const Context& ctx, RequesterPtr gr, Spawn spawn) {
  identitymanager::UserIdentityManagement::Options opts;
  (void)spawn;  // the rotation is a periodic job on the shared pool, not a task of its own
  auto m = identitymanager::NewIdentityManagement(ctx, std::move(gr), std::move(opts));
  if (!m->RootUser) return errors::Fail(errors::Error::New("failed to initialize users"));
  return std::shared_ptr<DeviceUsers>(std::make_shared<ManagedUsers>(std::move(m)));
}

Result<RequesterPtr> NewDeviceRequesterFor(DeviceUsers& users) {
  auto* managed = dynamic_cast<ManagedUsers*>(&users);
  if (!managed) return errors::Fail(errors::Error::New("failed creating device root requester, got: no root user"));
  auto r = NewDeviceRequester(managed->manager().RootUser);
  if (!r) return errors::Fail(r.error());
  managed->manager().SetDeviceRequester(*r);
  return RequesterPtr(*r);
}

}  // namespace vexo::application
