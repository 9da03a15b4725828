#include "src/models/axis_capabilities/live_stream.h"

#include <memory>

#include "lib/platform/http/client.h"

namespace vexo::axis_capabilities {

LiveStreamRestartFunc VideoManagerLiveStreamRestart(std::string hostPort, std::chrono::milliseconds timeout) {
  http::ClientOptions o;
  o.timeout = timeout;
  auto client = std::make_shared<http::Client>(o);
  std::string url = "http://" + hostPort + "/v1/live/stream/restart";
  return [client, url]() -> errors::Result<void> {
    auto req = http::NewRequest(Context{}, "POST", url, "{}");
    if (!req) return errors::Fail(req.error());
    req->header.Set("Content-Type", "application/json");
    // Any answer, whatever its status, counts as done; only a failed exchange is an error.
    auto resp = client->Do(*req);
    if (!resp) return errors::Fail(resp.error());
    return errors::Ok();
  };
}

}  // namespace vexo::axis_capabilities
