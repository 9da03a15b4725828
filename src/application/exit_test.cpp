#include "src/application/exit.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/platform/context/context.h"
#include "lib/platform/task/periodic.h"
#include "lib/platform/task/pool.h"
#include "src/application/application.h"
#include "src/logger/logger.h"
#include "tests/support/temp_dir.h"

namespace vexo::application {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The child of a death test runs the test afresh: it finds the parent's log file here.
constexpr const char* kExitTestLog = "VEXO_EXIT_TEST_LOG";
constexpr auto kExitTestBound = 300ms;

std::string ReadExitTestLog(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What is still running when the process ends.
enum class Left {
  kNothing,
  // A periodic pass that ignores its cancellation (a render without end): the
  // destruction of its handle, as at the application's end, blocks.
  kPeriodicPass,
  // A job of the shared pool that ignores its cancellation, owned by nobody.
  kPoolJob,
};

// The end of a process that has shut down, as main has it: the file log holds its
// lines in a buffer that would be flushed only minutes later.
[[noreturn]] void StopAndExit(const std::string& log, Left left, int status) {
  logger::Config cfg;
  cfg.FileEnable = true;
  cfg.FilePath = log;
  cfg.FlushInterval = std::chrono::minutes(10);
  auto l = logger::New(cfg, [](std::string_view line) { (void)!::write(2, line.data(), line.size()); });
  if (!l) std::_Exit(90);
  logger::ReplaceGlobal(*l);

  auto [ctx, cancel] = context::WithCancel(Context::Background());
  std::promise<void> started;
  auto running = started.get_future();
  auto never_ends = [&started](const Context&) {
    started.set_value();
    std::promise<void> never;
    never.get_future().wait();
  };
  std::optional<task::Periodic> job;
  if (left == Left::kPeriodicPass) {
    job = task::Every({}, {}, ctx, {.period = std::chrono::hours(1), .first_tick_now = true, .name = "render"},
                      never_ends);
  } else if (left == Left::kPoolJob) {
    task::Pool::Default()->Submit(ctx, "render", never_ends);
  }
  if (left != Left::kNothing && running.wait_for(30s) != std::future_status::ready) std::_Exit(91);
  cancel();
  logger::Info("server shutdown complete");
  // As the server command after Run.
  LimitExit(ExitClock::now() + kExitTestBound, status);
  job.reset();
  (void)logger::Close();
  std::exit(Exit(status, kExitTestBound));
}

// Runs StopAndExit in a fresh process and checks how it ended. Once per test.
void ExpectEnd(Left left, int status) {
  // A fresh process for the end: this one's pool and runtime are left alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<support::TempDir> dir;
  std::string log;
  if (const char* inherited = std::getenv(kExitTestLog)) {
    log = inherited;
  } else {
    dir.emplace();
    log = *dir / "vexo.log";
    ::setenv(kExitTestLog, log.c_str(), 1);
  }
  // A hang ends the child by its alarm: the test fails then, within a bound.
  EXPECT_EXIT(
      {
        ::alarm(60);
        StopAndExit(log, left, status);
      },
      ::testing::ExitedWithCode(status),
      left == Left::kNothing ? "" : "background work did not end within the shutdown bound, exiting without it");
  ::unsetenv(kExitTestLog);
  const std::string text = ReadExitTestLog(log);
  EXPECT_THAT(text, HasSubstr("server shutdown complete")) << "the buffered lines are written";
  if (left == Left::kNothing) { EXPECT_THAT(text, Not(HasSubstr("did not end"))); }
}

// The bound of the process's end comes after the stops' own deadline: a stop that
// fails by its deadline logs its own failure before the bound cuts in, and the
// process is gone a moment later.
TEST(ProcessExit, TheBoundEndsAMomentAfterTheStopsDeadline) {
  // The application's default deadline and others a caller may choose: the bound
  // follows the one in use.
  for (const std::chrono::nanoseconds deadline : {Application::Options{}.shutdownTimeout,
                                                  std::chrono::nanoseconds(2s), std::chrono::nanoseconds(100ms)}) {
    EXPECT_GT(ShutdownBound(deadline), deadline);
    EXPECT_LE(ShutdownBound(deadline), deadline + 1s);
  }
}

// A wait the process cannot live past (the application's join of its tasks) is
// bounded by the one exit bound: the stop's, with the stop's status, when the stop
// has armed it; otherwise one of its own, with status 1, that goes with the wait.
// Each case in a fresh process, which ends by its alarm if no bound ends it.
TEST(ProcessExit, AWaitTheProcessCannotLivePastIsBoundedByTheOneExitBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto never = [] {
    std::promise<void> p;
    p.get_future().wait();
  };
  struct Case {
    const char* name;
    std::function<void()> body;
    int status;
    const char* line;
  };
  const Case cases[] = {
      {"no stop, a wait that never ends: its own bound, status 1",
       [&] { WaitWithinExitBound(kExitTestBound, never); }, 1,
       "background work did not end within the shutdown bound, exiting without it"},
      {"within the stop's bound: the stop's deadline and status, not the wait's hour",
       [&] {
         LimitExit(ExitClock::now() + kExitTestBound, 0);
         WaitWithinExitBound(std::chrono::hours(1), never);
       },
       0, "background work did not end within the shutdown bound, exiting without it"},
      {"a wait that ended leaves no bound behind: the process lives past it and exits normally",
       [] {
         const auto armed = ExitClock::now();
         WaitWithinExitBound(kExitTestBound, [] {});
         std::this_thread::sleep_until(armed + 4 * kExitTestBound);
         std::exit(Exit(7, kExitTestBound));
       },
       7, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          ::alarm(60);
          auto l = logger::New(logger::Config{}, [](std::string_view line) { (void)!::write(2, line.data(), line.size()); });
          if (!l) std::_Exit(90);
          logger::ReplaceGlobal(*l);
          c.body();
          std::_Exit(92);  // not reached: the bound, or the case itself, ends the process
        },
        ::testing::ExitedWithCode(c.status), c.line)
        << c.name;
  }
}

TEST(ProcessExit, AStuckPeriodicPassDoesNotHoldUpTheEndOfAStop) { ExpectEnd(Left::kPeriodicPass, 0); }

TEST(ProcessExit, AStuckPoolJobDoesNotHoldUpTheEndOfAStop) { ExpectEnd(Left::kPoolJob, 0); }

TEST(ProcessExit, AFailedStartUpKeepsItsStatusPastAStuckPass) { ExpectEnd(Left::kPeriodicPass, 1); }

// Everything ends in time: the normal exit, with its clean-ups (one end per test:
// the child of a death test runs its test afresh up to its own end).
TEST(ProcessExit, WithNothingLeftAStopExitsNormally) { ExpectEnd(Left::kNothing, 0); }

TEST(ProcessExit, WithNothingLeftAFailedStartUpExitsNormally) { ExpectEnd(Left::kNothing, 1); }

}  // namespace
}  // namespace vexo::application
