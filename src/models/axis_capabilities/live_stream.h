// The local video manager's live-stream restart: one plain-HTTP POST of "{}" to
// "/v1/live/stream/restart" on its host and port. Any answer counts as done.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/infrastructure/localpeers/localpeers.h"

namespace vexo::axis_capabilities {

// Runs under the caller's context.
using LiveStreamRestartFunc = std::function<errors::Result<void>(const Context& ctx)>;

// The restart of the video manager at hostPort ("127.0.0.1:8010") through the
// local peers' client (one of its own when none is given); each request gives up
// after `timeout` or when the caller's context ends, since it is asked while the
// capabilities manager holds its cache lock: a video manager that accepts and
// never answers must not hold that lock long.
LiveStreamRestartFunc VideoManagerLiveStreamRestart(std::string hostPort,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                                    std::shared_ptr<localpeers::Client> peers = nullptr);

}  // namespace vexo::axis_capabilities
