/*
 * Turns a host and port into a function that asks the video manager there to restart its live
 * stream, bounded by the given timeout and the context of each call.
 */
#include "src/models/axis_capabilities/live_stream.h"

#include <utility>

#include "lib/platform/http/client.h"

namespace vexo::axis_capabilities {

LiveStreamRestartFunc VideoManagerLiveStreamRestart(std::string hostPort, std::chrono::milliseconds timeout,
                                                    std::shared_ptr<localpeers::Client> peers) {
  // The client is made once and shared by all calls of the returned function, which holds it by
  // value.
  if (!peers) peers = std::make_shared<localpeers::Client>();
  std::string url = "http://" + hostPort + "/v1/live/stream/restart";
  return [peers, url, timeout](const Context& ctx) -> errors::Result<void> {
    auto req = http::NewRequest(ctx, "POST", url, "{}");
    if (!req) return errors::Fail(req.error());
    req->header.Set("Content-Type", "application/json");
    // Any answer, whatever its status, counts as done; only a failed exchange is an error.
    auto resp = peers->Do(ctx, *req, timeout);
    if (!resp) return errors::Fail(resp.error());
    return errors::Ok();
  };
}

}  // namespace vexo::axis_capabilities
