#include "src/cmd/server.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "lib/platform/format/duration.h"
#include "src/application/application.h"
#include "src/application/exit.h"
#include "src/application/signals.h"
#include "src/cmd/cmd.h"
#include "src/infrastructure/config/config.h"
#include "src/infrastructure/status/manifest.h"
#include "src/logger/logger.h"

namespace vexo::cmd {

namespace {

// Test builds read the test-only settings; the shipped binary is built without
// them and reads only the agent's own.
#ifdef VEXO_TEST_SETTINGS
constexpr bool kTestSettings = true;
#else
constexpr bool kTestSettings = false;
#endif

}  // namespace

using application::ExitClock;
using application::LimitExit;
using application::PendingStop;

application::Application::Options ServerOptions(const config::Config& cfg, bool testSettings,
                                                std::optional<std::chrono::nanoseconds> bound) {
  application::Application::Options o;
  o.settings = cfg;
  const std::chrono::nanoseconds exitBound = bound.value_or(application::ShutdownBound(o.shutdownTimeout));
  // The process ends within the stop's bound counted from the signal, whatever
  // the stop then waits for (a name lookup, a task that ignores its
  // cancellation): with the failure of the stop still under way then (status 1),
  // or, once the stop has succeeded, with status 0.
  o.onStop = [exitBound](const std::string& fatal, const logger::Fields& fields) {
    const auto deadline = application::ShutdownSignalTime().value_or(ExitClock::now()) + exitBound;
    if (fatal.empty()) {
      LimitExit(deadline, 0);
    } else {
      LimitExit(deadline, 1, PendingStop{fatal, fields});
    }
  };
  if (!testSettings) return o;
  if (const char* v = std::getenv("VEXO_TEST_STARTUP_BACKOFF"); v != nullptr && *v != '\0') {
    if (auto d = format::ParseDuration(v); d && *d > std::chrono::nanoseconds(0)) o.backoffInitial = *d;
  }
  if (const char* v = std::getenv("VEXO_TEST_PACKAGE_DIR"); v != nullptr && *v != '\0') {
    std::string dir = v;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    o.packageDir = dir + "/";
    o.packageDataDir = dir + "/localdata/";
  }
  if (const char* v = std::getenv("VEXO_TEST_VIDEO_MANAGER_PORT"); v != nullptr && *v != '\0') {
    const std::string_view text(v);
    int64_t port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535) {
      for (auto& checker : o.settings.ACAPHealthCheckers) {
        if (checker.Name == "video-manager") checker.Port = port;
      }
    }
  }
  return o;
}

errors::Result<void> ServerCmd() {
  if (auto loaded = config::Load(); !loaded) return loaded;

  logger::MustInit(config::Get().LogConfig);
  logger::RedirectStdLog();
  logger::Info("application starting", {logger::String("version", status::ReadVersion())});

  application::Application::Options opts = ServerOptions(config::Get(), kTestSettings);
  // The bound of the stop in use: its deadline, counted from the signal, and the grace.
  const std::chrono::nanoseconds exitBound = application::ShutdownBound(opts.shutdownTimeout);
  auto app = application::Application::New(std::move(opts));
  if (!app) {
    // What the failed start-up left behind (the runtime, the pool's jobs) has the
    // same bound.
    LimitExit(ExitClock::now() + exitBound, 1);
    (void)logger::Close();
    return errors::Fail(app.error());
  }

  errors::Result<void> run = (*app)->Run();
  // From here the process ends within the stop's bound, counted from the signal
  // that began it: a task that ignores its cancellation cannot hold the exit up.
  LimitExit(application::ShutdownSignalTime().value_or(ExitClock::now()) + exitBound, run ? 0 : 1);
  // The application goes first: its destructor ends and joins the tasks it
  // started (after a failed start-up they are still running) while the logger
  // they write to is still open.
  app->reset();
  (void)logger::Close();
  return run;
}

}  // namespace vexo::cmd
