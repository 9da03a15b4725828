/*
 * Builds the requesters through which the agent talks to the camera. The authenticated one starts
 * out fully set up with root's rotated credentials; then the system bus is asked for a service
 * account, and if that account passes a probe, the address and the credential callbacks are
 * replaced together. Most trouble on the way just leaves the first setup in place. The other
 * requester gets an address and transport settings but no credential callbacks.
 */
#include "src/application/device_requester.h"

#include "lib/platform/dbus/dbus.h"
#include "lib/platform/format/format.h"
#include "src/infrastructure/config/config.h"
#include "src/infrastructure/identitymanager/test_password.h"
#include "src/logger/logger.h"

namespace vexo::application {

errors::Result<std::shared_ptr<requester::Requester>> NewDeviceRequester(
    const std::shared_ptr<identitymanager::UserIdentity>& root, const DeviceRequesterOptions& opts) {
  const identitymanager::CameraAccess& camera = opts.camera;
  auto device_url = http::URL::Parse(camera.DeviceURL);
  if (!device_url) return errors::Fail(Errorf("failed to parse device URL: %v", device_url.error()));
  // Root is required even if the service account ends up being used, because the fallback is
  // prepared before the bus is tried.
  if (!root || !root->Rotator) return errors::Fail(errors::Error::New("failed creating device root requester, got: no root user"));

  // The account-based credentials: whatever root's keeper holds, re-checked by it
  // after a 401 or 403.
  std::shared_ptr<identitymanager::SecretsManager> keeper = root->Rotator;
  config::BackendConfig backend;
  backend.URL = *device_url;
  backend.Timeout = kCameraRequesterTimeout;
  backend.EnableHTTPSSupport = camera.EnableHTTPSSupport;
  // Asks the keeper at each call instead of storing a pair, so a rotated password is picked up.
  // The captured shared pointer keeps the keeper alive as long as the requester.
  backend.SecretFunc = [keeper](const Context&) -> errors::Result<secrets::UserIdentitySecrets> {
    return keeper->FetchSecrets();
  };
  backend.SecretInvalidatorFunc = [keeper](const Context& ctx) { keeper->InvalidateSecrets(ctx); };

  auto conn = dbus::Connection::OpenSystem();
  if (!conn) {
    logger::Error("failed to connect to system bus, will use account-based credentials", {logger::Err(conn.error())});
  } else {
    password::Options popts;
    popts.timeout = opts.credentialsTimeout;
    auto pm = password::NewAxisPasswordManager(kDynamicUserAccount, false, *conn, popts);
    // Unlike a missing bus or an absent user, this ends the whole call with an error.
    if (!pm) return errors::Fail(Errorf("failed to create password manager for device-requester: %w", pm.error()));
    // No user also covers an error reply, a reply with a second colon and no reply within the
    // time-out.
    if (!pm->HasUser()) {
      logger::Debug("not using dynamic user yet, using file-based credentials instead");
    } else if (auto probe =
                   identitymanager::TestPassword(Context::Background(), camera, pm->User(), pm->Password(), true);
               !probe) {
      logger::Warn("dynamic user credentials is invalid, falling back to account-based credentials",
                   {logger::Err(probe.error())});
    } else {
      // Fixed for the life of the process: a 401 or 403 does not replace them.
      secrets::UserIdentitySecrets fixed{pm->User(), pm->Password()};
      // These four belong together: the pair works with Basic at this address, root's with Digest
      // at the other.
      backend.URL = camera.DynamicUserURL;
      backend.SecretFunc = [fixed](const Context&) -> errors::Result<secrets::UserIdentitySecrets> { return fixed; };
      backend.SecretInvalidatorFunc = [](const Context&) {};
      backend.IsDynamicCreds = true;
    }
  }

  // Read now, because the next line moves the backend away.
  const bool dynamic = backend.IsDynamicCreds;
  auto r = requester::NewRequester(std::move(backend));
  if (!r) return errors::Fail(Errorf("failed creating device root requester, got: %w", r.error()));
  logger::Debug("main device requester created", {logger::Bool("isDynamicCreds", dynamic)});
  return r;
}

errors::Result<std::shared_ptr<requester::Requester>> NewDeviceRequesterNoAuth(
    const identitymanager::CameraAccess& camera) {
  auto device_url = http::URL::Parse(camera.DeviceURL);
  if (!device_url) return errors::Fail(Errorf("failed to parse device URL: %w", device_url.error()));
  config::BackendConfig backend;
  backend.URL = *device_url;
  backend.Timeout = kCameraRequesterTimeout;
  backend.EnableHTTPSSupport = camera.EnableHTTPSSupport;
  auto r = requester::NewRequester(std::move(backend));
  if (!r) return errors::Fail(Errorf("failed creating device root requester, got: %v", r.error()));
  return r;
}

}  // namespace vexo::application
