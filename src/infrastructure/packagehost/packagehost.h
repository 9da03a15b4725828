// The one client of the hosts that packages are pulled from. It holds every rule
// of talking to them: which addresses may be asked (https, unless insecure
// addresses are allowed, and a host), redirects (followed, at most ten, each hop
// held to the same address rule), bounded answer bodies in memory, the length a
// package may have, and the longest pause in its body (the stall watchdog). The
// room check's HEAD and the download's GET both go through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/http/client.h"
#include "src/infrastructure/flash/flash.h"

namespace vexo::packagehost {

struct Options {
  // Lets addresses be plain http, or https without certificate checks.
  bool AllowInsecure = false;
  // Connection set-up (TCP and TLS each), the wait from sending a request to the
  // answer's header, the longest pause in a package's body from then on, and the
  // whole exchange.
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds ResponseHeaderTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds StallTimeout{std::chrono::seconds(5)};
  std::chrono::nanoseconds Limit{std::chrono::hours(4)};
};

// How many bytes a package may have. The length HEAD announced, or else the
// answer's own, is exact: the body may not pass it and must reach it. Without one
// the card's room above its reserve is the limit.
struct Bounds {
  std::optional<uint64_t> headLength;
  errors::Result<flash::FlashInfo> card;  // the figures of the card the package lands on
  uint64_t reserve = 0;                   // bytes the card keeps free
};

// Takes each chunk of a package's body, in order.
using Sink = std::function<errors::Result<void>(std::string_view chunk)>;

class Client {
 public:
  explicit Client(Options o);

  // The address rule: refuses an address that is not https (unless insecure
  // addresses are allowed) or names no host.
  errors::Result<http::URL> CheckAddress(const std::string& address) const;

  // The client the room check sends its HEAD through, with every rule above.
  http::Client& Checks() { return client_; }

  // GETs the package at url into sink. Failures read "failed to created request:
  // %w", "failed to perform request: %w" (nothing of an answer to take),
  // "bad status: %s" (the answer is no package; none of it is read) and "failed
  // to copy file data to disk: %w" (the body: its length, a stall, a sink's
  // failure, a cut connection).
  errors::Result<void> Fetch(const Context& ctx, const std::string& url, const Bounds& bounds, const Sink& sink);

 private:
  const Options o_;
  http::Client client_;
};

}  // namespace vexo::packagehost
