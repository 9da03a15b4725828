/*
 * Puts one shared user identity manager behind the interface that start-up calls, mostly by
 * passing calls straight through. NewDeviceUsers builds the manager, refuses it without a root
 * user and wraps it. NewCameraRequester then builds on that root user and hands the result back to
 * the manager as well as to the caller.
 */
#include "src/application/device_users.h"

#include "src/application/device_requester.h"
#include "src/application/lifecycle/seams.h"
#include "src/infrastructure/identitymanager/user_identity.h"

namespace vexo::application {

using lifecycle::DeviceUsers;
using lifecycle::RequesterPtr;

namespace {

class Users : public DeviceUsers {
 public:
  explicit Users(std::shared_ptr<identitymanager::UserIdentityManagement> m) : m_(std::move(m)) {}
  Result<void> SyncUsers() override { return m_->SyncUsers(); }
  Result<void> DoOnce(const Context& ctx) override { return m_->DoOnce(ctx); }
  void RunLoop(const Context& ctx) override { m_->RunLoop(ctx); }
  Result<lifecycle::RequesterPtr> NewCameraRequester() override {
    DeviceRequesterOptions o;
    o.camera = m_->Camera();
    auto r = NewDeviceRequester(m_->RootUser, o);
    if (!r) return errors::Fail(r.error());
    // The manager and the caller get the same requester. When building it failed, the manager's
    // requester was left as it was.
    m_->SetDeviceRequester(*r);
    return lifecycle::RequesterPtr(*r);
  }
  Result<bool> AreUsersSynced() override { return m_->AreUsersSynced(); }

 private:
  std::shared_ptr<identitymanager::UserIdentityManagement> m_;
};

}  // namespace

std::shared_ptr<lifecycle::DeviceUsers> DeviceUsersOf(std::shared_ptr<identitymanager::UserIdentityManagement> m) {
  return std::make_shared<Users>(std::move(m));
}

Result<std::shared_ptr<lifecycle::DeviceUsers>> NewDeviceUsers(const Context& ctx, lifecycle::RequesterPtr gr,
                                                               identitymanager::UserIdentityManagement::Options opts) {
  std::shared_ptr<identitymanager::UserIdentityManagement> m =
      identitymanager::NewIdentityManagement(ctx, std::move(gr), std::move(opts));
  // NewIdentityManagement returns the manager itself, not a Result, so a missing root user is how
  // its failure shows here.
  if (!m->RootUser) return errors::Fail(errors::Error::New("failed to initialize users"));
  return DeviceUsersOf(std::move(m));
}

}  // namespace vexo::application
