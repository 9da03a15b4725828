// The transports of camera requests.
#pragma once

#include <memory>

#include "lib/platform/http/client.h"
#include "lib/platform/http/http.h"

namespace vexo::util {

// HTTPS that verifies certificates and host names except on loopback hosts
// ("localhost", 127.0.0.0/8, ::1), where the camera's own self-signed certificate
// is accepted; TLS 1.2 at least; 30-second connect time-out.
std::shared_ptr<http::RoundTripper> LoopbackAwareTransport();

// The transport of every camera request: the loopback-aware one when HTTPS support
// is on, else the default transport.
std::shared_ptr<http::RoundTripper> VapixTransport(bool enable_https_support);
// The settings of that transport, for a client that makes its own (the registry's).
http::TransportOptions VapixTransportOptions(bool enable_https_support);

}  // namespace vexo::util
