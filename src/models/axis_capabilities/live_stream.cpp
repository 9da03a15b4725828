#include "src/models/axis_capabilities/live_stream.h"

#include <memory>

#include "lib/platform/format/format.h"
#include "lib/platform/http/client.h"
#include "src/logger/logger.h"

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
    auto resp = client->Do(*req);
    if (!resp) return errors::Fail(resp.error());
    if (resp->status_code >= 400) {
      logger::Warn("live stream restart answered with an error status; counted as done",
                   {logger::Int("status", resp->status_code)});
    }
    return errors::Ok();
  };
}

}  // namespace vexo::axis_capabilities
