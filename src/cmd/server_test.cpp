#include "src/cmd/server.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "src/logger/logger.h"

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
    std::chrono::nanoseconds want;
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

// The package folder's test-only place: only test builds move it, and only for a
// folder given.
TEST(ServerOptions, TestPackageDirIsReadOnlyByTestBuilds) {
  const application::Application::Options fallback;
  struct Case {
    const char* value;  // nullptr: unset
    bool testSettings;
    std::string dir, dataDir;
  };
  const Case cases[] = {
      {"/tmp/pkg", false, fallback.packageDir, fallback.packageDataDir},
      {"/tmp/pkg", true, "/tmp/pkg/", "/tmp/pkg/localdata/"},
      {"/tmp/pkg/", true, "/tmp/pkg/", "/tmp/pkg/localdata/"},
      {"", true, fallback.packageDir, fallback.packageDataDir},
      {nullptr, true, fallback.packageDir, fallback.packageDataDir},
  };
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("VEXO_TEST_PACKAGE_DIR", c.value, 1);
    } else {
      ::unsetenv("VEXO_TEST_PACKAGE_DIR");
    }
    const auto o = ServerOptions(config::Defaults(), c.testSettings);
    const std::string name = std::string(c.value ? c.value : "(unset)") + " test settings " + std::to_string(c.testSettings);
    EXPECT_EQ(o.packageDir, c.dir) << name;
    EXPECT_EQ(o.packageDataDir, c.dataDir) << name;
  }
  ::unsetenv("VEXO_TEST_PACKAGE_DIR");
}

// The stop's signal arms the process's exit bound: a stop that never returns
// cannot hold the process, and the bound ends it with the failure of the stop
// still under way (status 1 and its fatal line), or with status 0 once the stop
// has succeeded. Each end in a fresh process, whose stop then hangs.
TEST(ServerOptions, TheSignalArmsTheExitBoundWithTheStopsFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string server = "failed to shutdown server";
  const std::string tunnels = "failed to shutdown one of the private rhp servers";
  struct Case {
    std::vector<std::string> steps;  // the fatal lines told, in order; "": the stop succeeded
    int status;
    std::string line;
  };
  const Case cases[] = {
      {{server}, 1, server + ".*context deadline exceeded"},
      {{server, tunnels}, 1, tunnels + ".*context deadline exceeded"},
      {{server, tunnels, ""}, 0, "background work did not end within the shutdown bound"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          ::alarm(20);  // a bound never armed: the child ends by its alarm
          auto l = logger::New(logger::Config{}, [](std::string_view line) { (void)!::write(2, line.data(), line.size()); });
          if (!l) std::_Exit(90);
          logger::ReplaceGlobal(*l);
          const auto o = ServerOptions(config::Defaults(), false, 200ms);
          for (const std::string& fatal : c.steps) o.onStop(fatal, {logger::String("address", "127.0.0.1:1")});
          for (;;) ::pause();  // a stop that never returns
        },
        ::testing::ExitedWithCode(c.status), c.line)
        << c.line;
  }
}

// The video manager's health port moves only in test builds, only to a port
// given whole, and only for the video manager's checker.
TEST(ServerOptions, TestVideoManagerPortIsReadOnlyByTestBuilds) {
  config::Config cfg = config::Defaults();
  ASSERT_EQ(cfg.ACAPHealthCheckers.size(), 1u);
  const int64_t fixed = cfg.ACAPHealthCheckers[0].Port;
  health_check::ACAPHealthChecker other = cfg.ACAPHealthCheckers[0];
  other.Name = "another";
  cfg.ACAPHealthCheckers.push_back(other);
  struct Case {
    const char* value;  // nullptr: unset
    bool testSettings;
    int64_t want;
  };
  const Case cases[] = {
      {"41234", false, fixed}, {"41234", true, 41234}, {nullptr, true, fixed}, {"", true, fixed},
      {"0", true, fixed},      {"65536", true, fixed}, {"80x", true, fixed},   {"-1", true, fixed},
  };
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("VEXO_TEST_VIDEO_MANAGER_PORT", c.value, 1);
    } else {
      ::unsetenv("VEXO_TEST_VIDEO_MANAGER_PORT");
    }
    const auto o = ServerOptions(cfg, c.testSettings);
    const std::string name = std::string(c.value ? c.value : "(unset)") + " test settings " + std::to_string(c.testSettings);
    ASSERT_EQ(o.settings.ACAPHealthCheckers.size(), 2u) << name;
    EXPECT_EQ(o.settings.ACAPHealthCheckers[0].Name, "video-manager") << name;
    EXPECT_EQ(o.settings.ACAPHealthCheckers[0].Port, c.want) << name;
    EXPECT_EQ(o.settings.ACAPHealthCheckers[1].Port, fixed) << name << ": another checker keeps its port";
  }
  ::unsetenv("VEXO_TEST_VIDEO_MANAGER_PORT");
}

}  // namespace
}  // namespace vexo::cmd
