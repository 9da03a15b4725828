// The local video manager's live-stream restart: one plain-HTTP POST of "{}" to
// "/v1/live/stream/restart" on its host and port. Any answer counts as done.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "lib/platform/errors/error.h"

namespace vexo::axis_capabilities {

using LiveStreamRestartFunc = std::function<errors::Result<void>()>;

// The restart of the video manager at hostPort ("127.0.0.1:8010"); each request
// gives up after `timeout`, since it is asked while the capabilities manager holds
// its cache lock: a video manager that accepts and never answers must not hold
// that lock long.
LiveStreamRestartFunc VideoManagerLiveStreamRestart(std::string hostPort,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vexo::axis_capabilities
