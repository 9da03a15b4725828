// The one client of the camera's local peers: the services on the camera itself
// that answer plain HTTP on loopback without credentials (the video manager, the
// applications' health endpoints). Every request runs under its caller's context,
// cut sooner by a time-out of its own when one is given; answers are held to a
// size, and connections are kept alive between requests to the same peer.
#pragma once

#include <chrono>
#include <cstdint>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/http/client.h"

namespace vexo::localpeers {

struct Options {
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(10)};
  // Idle connections kept per peer and in all.
  int MaxIdlePerPeer = 2;
  int MaxIdle = 16;
  // Largest answer body read; a peer's answers are small.
  uint64_t MaxBodyBytes = uint64_t{1} << 20;
};

class Client {
 public:
  explicit Client(Options o = {});

  // Sends req under ctx (whatever context req was made with), and within timeout
  // when it is not zero. Any answer is handed back, whatever its status.
  errors::Result<http::Response> Do(const Context& ctx, http::Request& req,
                                    std::chrono::nanoseconds timeout = std::chrono::nanoseconds::zero());

 private:
  http::Client client_;
};

}  // namespace vexo::localpeers
