// Loopback endpoints for tests and doubles: a free port, and an HTTP server of
// the platform library started on 127.0.0.1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/platform/http/server.h"

namespace vexo::support {

// The one address every test endpoint listens on.
inline constexpr const char* kLoopback = "127.0.0.1";

// A loopback port with nothing listening on it (bound, then released), below the
// kernel's ephemeral range so that no outgoing connection takes it meanwhile: for a
// "connection refused" case, or for a process under test to listen on.
uint16_t UnusedPort();

// An http::Server on 127.0.0.1 and a free port (o.addr and o.handler are set
// here), started. A start that fails fails the calling test.
std::unique_ptr<http::Server> StartHttpServer(http::Handler handler, http::ServerOptions o = {});

}  // namespace vexo::support
