/*
 * Builds the probe request from the camera's base address, picks the authentication scheme and
 * runs it once. A bad address, a failed connection and a refused password all come back as an
 * error, so callers such as the rotator treat an unreachable camera like a wrong password.
 */
#include "src/infrastructure/identitymanager/test_password.h"

#include <chrono>
#include <memory>

#include "lib/camlib/digest/digest.h"
#include "lib/camlib/vapix/operations.h"
#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "lib/platform/http/client.h"
#include "src/util/transport.h"

namespace vexo::identitymanager {

errors::Result<void> TestPassword(const Context& ctx, const CameraAccess& camera, const std::string& user,
                                  const std::string& password, bool dynamic) {
  std::shared_ptr<http::RoundTripper> transport = util::VapixTransport(camera.EnableHTTPSSupport);

  // Parsed also when `dynamic` is set, so a malformed DeviceURL fails that probe too.
  auto device_url = http::URL::Parse(camera.DeviceURL);
  if (!device_url) return errors::Fail(Errorf("failed to parse device URL: %w", device_url.error()));

  http::URL u = dynamic ? camera.DynamicUserURL : *device_url;
  u.path = files::CleanPath(u.path + "/" + std::string(vapix::kPasswordProbe.Path));
  if (u.path.empty() || u.path.front() != '/') u.path.insert(u.path.begin(), '/');
  // The path has just changed; an escaped form kept from the base URL would no longer match it.
  u.raw_path.clear();
  // Starts from the base URL's own query, so its other parameters stay and only `action` is
  // replaced.
  http::Values q = u.Query();
  q.Set("action", "get");
  u.raw_query = q.Encode();

  auto req = http::NewRequest(ctx, std::string(vapix::kPasswordProbe.Method), u.String());
  if (!req) return errors::Fail(Errorf("failed to create request: %w", req.error()));

  http::ClientOptions opts;
  opts.timeout = std::chrono::seconds(10);
  if (dynamic) {
    req->SetBasicAuth(user, password);
    opts.transport = transport;
  } else {
    // Digest answers a challenge from the camera, so it wraps the transport; Basic needs only a
    // request header.
    opts.transport = std::make_shared<digest::Transport>(user, password, transport);
  }
  http::Client client(std::move(opts));
  auto resp = client.Do(*req);
  if (!resp) return errors::Fail(Errorf("failed to perform request: %w", resp.error()));
  if (resp->status_code != 200) {
    return errors::Fail(Errorf("unexpected status code when validating password: %d", resp->status_code));
  }
  return errors::Ok();
}

}  // namespace vexo::identitymanager
