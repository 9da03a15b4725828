// The local video manager, another application on the camera: what the agent
// asks of it (a live-stream restart after some settings writes), where its
// health route is, and where the camera's motion rules send it notifications.
#pragma once

#include <chrono>
#include <string>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"

namespace vexo::videomanager {

inline constexpr const char* kLiveStreamRestartPath = "/v1/live/stream/restart";
// The health route as the built-in probe list names it.
inline constexpr const char* kHealthProbeName = "video-manager";
inline constexpr const char* kHealthURL = "http://127.0.0.1";
inline constexpr int kHealthPort = 8010;
inline constexpr const char* kHealthPath = "/api/v1/health";
// The restart is asked while the capabilities manager holds its cache lock: a
// video manager that accepts and never answers must not hold that lock long.
inline constexpr std::chrono::seconds kRestartTimeout{10};

// POSTs "{}" (application/json, no authentication, plain HTTP) to the restart
// path on hostPort (VIDEO_MANAGER_API, "127.0.0.1:8010"). Any answer, whatever
// its status, counts as done; only a failed exchange is an error.
errors::Result<void> RestartLiveStream(const Context& ctx, const std::string& hostPort,
                                       std::chrono::nanoseconds timeout = kRestartTimeout);

}  // namespace vexo::videomanager
