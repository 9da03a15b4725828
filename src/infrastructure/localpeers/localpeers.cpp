/*
 * Sends requests through one kept HTTP client, each bounded by its caller's context and an
 * optional time-out.
 */
#include "src/infrastructure/localpeers/localpeers.h"

namespace vexo::localpeers {

namespace {

http::ClientOptions ClientOptionsOf(const Options& o) {
  http::ClientOptions c;
  c.transport_options.connect_timeout = o.ConnectTimeout;
  c.transport_options.max_idle_per_host = o.MaxIdlePerPeer;
  c.transport_options.max_idle = o.MaxIdle;
  c.max_body_bytes = o.MaxBodyBytes;
  return c;
}

}  // namespace

Client::Client(Options o) : client_(ClientOptionsOf(o)) {}

errors::Result<http::Response> Client::Do(const Context& ctx, http::Request& req, std::chrono::nanoseconds timeout) {
  Context bounded = ctx;
  // Stays a no-op without a time-out, so the call after the request needs no check.
  context::CancelFunc cancel = [] {};
  if (timeout.count() > 0) {
    auto [c, f] = context::WithTimeout(ctx, std::chrono::duration_cast<context::Clock::duration>(timeout));
    bounded = c;
    cancel = f;
  }
  req.ctx = bounded;
  auto resp = client_.Do(req);
  // Ends the derived context once the request is over, so its timer does not linger.
  cancel();
  return resp;
}

}  // namespace vexo::localpeers
