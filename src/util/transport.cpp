#include "src/util/transport.h"

#include <chrono>

#include "lib/platform/http/client.h"

namespace vexo::util {

std::shared_ptr<http::RoundTripper> LoopbackAwareTransport() {
  http::TransportOptions opts;
  opts.connect_timeout = std::chrono::seconds(30);
  return http::LoopbackAwareTransport(opts);
}

std::shared_ptr<http::RoundTripper> VapixTransport(bool enable_https_support) {
  if (enable_https_support) return LoopbackAwareTransport();
  return std::make_shared<http::Transport>();
}

}  // namespace vexo::util
