#include "src/infrastructure/videomanager/videomanager.h"

#include <memory>

#include "lib/platform/http/client.h"
#include "src/logger/logger.h"

namespace vexo::videomanager {

namespace {

// One client for the process, so the connection to the video manager is reused.
http::Client& DefaultClient() {
  static http::Client client;
  return client;
}

}  // namespace

errors::Result<void> RestartLiveStream(const Context& ctx, const std::string& hostPort, std::chrono::nanoseconds timeout) {
  auto [bounded, release] = context::WithTimeout(ctx, timeout);
  struct Release {
    CancelFunc c;
    ~Release() { c(); }
  } done{std::move(release)};
  auto req = http::NewRequest(bounded, "POST", "http://" + hostPort + kLiveStreamRestartPath, "{}");
  if (!req) return errors::Fail(req.error());
  req->header.Set("Content-Type", "application/json");
  auto resp = DefaultClient().Do(*req);
  if (!resp) return errors::Fail(resp.error());
  // The answer's body is held whole in the response; there is nothing to close.
  return {};
}

}  // namespace vexo::videomanager
