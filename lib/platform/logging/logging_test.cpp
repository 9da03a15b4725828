/*
 * Captures what loggers write in a vector of strings and compares complete lines, tabs and newline
 * included. One test pins the text of the field types, one the dropping of failure lines by
 * context state, and one the swapping of the process-wide logger, which it has to restore.
 */
#include "lib/platform/logging/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/logging/json_field.h"

namespace vexo::logging {
namespace {

using ::testing::ElementsAre;

TEST(LineLogger, WritesEnabledEntriesWithTheirFields) {
  std::vector<std::string> lines;
  // The view points into a buffer local to the Log call, so each line is copied.
  auto log = NewLineLogger(Level::Info, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_FALSE(log->Enabled(Level::Debug));
  EXPECT_TRUE(log->Enabled(Level::Warn));
  log->Debug("hidden");
  log->Info("plain");
  // Covers the conversions that change a value's look: 1500 ms prints as 1.5, an empty error as
  // null, and the nested object keeps z ahead of a.
  log->Warn("typed", {String("s", "a\"b"), Int("i", -1), Uint("u", 2), Bool("b", true), Float("f", 0.5),
                      Duration("d", std::chrono::milliseconds(1500)), Strings("l", {"x", "y"}),
                      Err(errors::Error()), NamedError("cause", errors::Error::New("boom")),
                      Any("j", nlohmann::ordered_json{{"z", 1}, {"a", {true, nullptr}}})});
  EXPECT_THAT(lines, ElementsAre("INFO\tplain\n",
                                 "WARN\ttyped\t{\"s\": \"a\\\"b\", \"i\": -1, \"u\": 2, \"b\": true, \"f\": 0.5, "
                                 "\"d\": 1.5, \"l\": [\"x\", \"y\"], \"error\": null, \"cause\": \"boom\", "
                                 "\"j\": {\"z\": 1, \"a\": [true, null]}}\n"));
}

// A step's failure line is written while the context it ran under runs, and
// dropped once that context has ended, however it ended.
TEST(FailureLine, WrittenOnALiveContextDroppedOnAnEndedOne) {
  auto [running, cancelRunning] = context::WithCancel(Context::Background());
  auto [later, cancelLater] = context::WithTimeout(Context::Background(), std::chrono::hours(1));
  auto [canceled, cancel] = context::WithCancel(Context::Background());
  cancel();
  // The deadline is the current moment, so it has passed by the time the loop asks.
  auto [expired, cancelExpired] = context::WithDeadline(Context::Background(), context::Clock::now());
  // The child has an hour of its own left, yet counts as ended because its parent was canceled.
  auto [child, cancelChild] = context::WithTimeout(canceled, std::chrono::hours(1));
  struct Case {
    const char* name;
    Context ctx;
    bool written;
  };
  const Case cases[] = {
      {"background", Context::Background(), true},
      {"running", running, true},
      {"deadline ahead", later, true},
      {"canceled", canceled, false},
      {"deadline past", expired, false},
      {"child of an ended one", child, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    auto log = NewLineLogger(Level::Debug, [&](std::string_view l) { lines.emplace_back(l); });
    log->Warn(c.ctx, "failed to warn", {Int("n", 1)});
    log->Error(c.ctx, "failed to err", {Err(errors::Error::New("boom"))});
    if (c.written) {
      EXPECT_THAT(lines, ElementsAre("WARN\tfailed to warn\t{\"n\": 1}\n",
                                     "ERROR\tfailed to err\t{\"error\": \"boom\"}\n"));
    } else {
      EXPECT_THAT(lines, ElementsAre());
    }
  }
  // Only after the loop, since the running and later contexts must still be alive while their
  // cases are checked.
  cancelRunning();
  cancelLater();
  cancelExpired();
  cancelChild();
}

TEST(Default, IsNeverNullAndCanBeReplaced) {
  auto fallback = Default();
  ASSERT_NE(fallback, nullptr);
  std::vector<std::string> lines;
  SetDefault(NewLineLogger(Level::Debug, [&](std::string_view l) { lines.emplace_back(l); }));
  Default()->Error("via default");
  // The installed logger refers to the local `lines`, so it must be taken out before the test
  // returns.
  SetDefault(nullptr);
  // Compares pointers: the fallback is one lasting object, not a new logger for each call.
  EXPECT_EQ(Default(), fallback);
  EXPECT_THAT(lines, ElementsAre("ERROR\tvia default\n"));
}

}  // namespace
}  // namespace vexo::logging
