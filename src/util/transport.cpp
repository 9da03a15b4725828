/*
 * Builds the camera transports from one set of options, so they share the connect limit and differ
 * only in how loopback hosts are verified.
 */
#include "src/util/transport.h"

#include <chrono>

#include "lib/platform/http/client.h"

namespace vexo::util {

http::TransportOptions VapixTransportOptions(bool enable_https_support) {
  http::TransportOptions opts;
  opts.connect_timeout = std::chrono::seconds(30);
  opts.tls.loopback_insecure = enable_https_support;
  return opts;
}

std::shared_ptr<http::RoundTripper> LoopbackAwareTransport() {
  // The fixed true gives the same options as VapixTransport(true).
  return http::LoopbackAwareTransport(VapixTransportOptions(true));
}

std::shared_ptr<http::RoundTripper> VapixTransport(bool enable_https_support) {
  return std::make_shared<http::Transport>(VapixTransportOptions(enable_https_support));
}

}  // namespace vexo::util
