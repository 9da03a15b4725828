#include "src/cmd/server.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace vexo::cmd {
namespace {

using namespace std::chrono_literals;

// The start-up back-off's test-only override is read only where the build asks
// for it; the shipped binary's path ignores it, whatever the environment says.
TEST(ServerOptions, TestBackoffIsReadOnlyByTestBuilds) {
  config::Config cfg = config::Defaults();
  cfg.FlashLocation = "/tmp/flash-of-this-test";
  const auto fallback = application::Application::Options{}.backoffInitial;
  struct Case {
    const char* value;  // nullptr: unset
    bool testSettings;
    application::Backoff::Duration want;
  };
  const Case cases[] = {
      {"20ms", false, fallback}, {"20ms", true, 20ms},     {nullptr, true, fallback},
      {"", true, fallback},      {"soon", true, fallback}, {"0s", true, fallback},
  };
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("VEXO_TEST_STARTUP_BACKOFF", c.value, 1);
    } else {
      ::unsetenv("VEXO_TEST_STARTUP_BACKOFF");
    }
    const auto o = ServerOptions(cfg, c.testSettings);
    EXPECT_EQ(o.backoffInitial, c.want) << (c.value ? c.value : "(unset)") << " test settings " << c.testSettings;
    EXPECT_EQ(o.settings.FlashLocation, cfg.FlashLocation) << "the settings are the ones given";
  }
  ::unsetenv("VEXO_TEST_STARTUP_BACKOFF");
}

}  // namespace
}  // namespace vexo::cmd
