// The server command's start-up options.
#pragma once

#include "src/application/application.h"
#include "src/infrastructure/config/config.h"

namespace vexo::cmd {

// The application's options for `vexo server`: the given settings. Where
// testSettings is set (test builds, never the shipped binary), the test-only
// VEXO_TEST_STARTUP_BACKOFF (a Go duration, from the environment) replaces the
// start-up back-off's first wait, so end-to-end tests need not wait seconds for
// a claim; it is not a setting of the agent.
application::Application::Options ServerOptions(const config::Config& cfg, bool testSettings);

}  // namespace vexo::cmd
