// The server command's start-up options.
#pragma once

#include <chrono>
#include <optional>

#include "src/application/application.h"
#include "src/infrastructure/config/config.h"

namespace vexo::cmd {

// The application's options for `vexo server`: the given settings. Where
// testSettings is set (test builds, never the shipped binary), the test-only
// VEXO_TEST_STARTUP_BACKOFF (a Go duration, from the environment) replaces the
// start-up back-off's first wait, so end-to-end tests need not wait seconds for
// a claim; and the test-only VEXO_TEST_PACKAGE_DIR (a folder) takes the place of
// the camera's package folder, whose folder and "localdata" get mode 0777 at
// start, so that no end-to-end run changes the real one; and the test-only
// VEXO_TEST_VIDEO_MANAGER_PORT (a port) takes the place of the video manager's
// fixed health port 8010, so that a test's double of it binds a free port and
// no other process on the machine can hold it. None is a setting of the agent.
// Once the stop's signal has come, the process ends within exitBound of it (see
// application::LimitExit): by default the bound of the options' own shutdown
// timeout.
application::Application::Options ServerOptions(const config::Config& cfg, bool testSettings,
                                                std::optional<std::chrono::nanoseconds> exitBound = std::nullopt);

}  // namespace vexo::cmd
