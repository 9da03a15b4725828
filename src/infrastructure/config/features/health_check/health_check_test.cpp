/*
 * Pins the built-in probe field by field, then spoils copies of a good entry and compares the
 * exact error text, so a reworded message or a reordered check fails here.
 */
#include "src/infrastructure/config/features/health_check/health_check.h"

#include <gtest/gtest.h>

namespace vexo::health_check {
namespace {

using namespace std::chrono_literals;

TEST(HealthCheckers, BuiltInListIsValid) {
  auto list = HealthCheckers();
  ASSERT_EQ(list.size(), 1u);
  // The values are positional, so they follow the declaration order of the struct's fields.
  EXPECT_EQ(list[0], (ACAPHealthChecker{"video-manager", "http://127.0.0.1", "/api/v1/health", 8010, 1s, 10s, 60s}));
  EXPECT_TRUE(ValidateHealthCheckers(list));
  EXPECT_TRUE(ValidateHealthCheckers({}));
}

TEST(HealthCheckers, ValidationReportsTheFirstFault) {
  const ACAPHealthChecker good{"svc", "http://127.0.0.1", "/h", 80, 1s, 1s, 5s};
  struct Case {
    const char* name;
    std::function<void(ACAPHealthChecker&)> mutate;
    std::string want;
  };
  // want is the whole message, with durations as the formatter writes them: -1500ms gives -1.5s.
  const Case cases[] = {
      {"empty name", [](auto& c) { c.Name.clear(); }, "health checker with empty name"},
      {"empty URL", [](auto& c) { c.URL.clear(); }, "checker svc: empty URL"},
      {"empty path", [](auto& c) { c.Path.clear(); }, "checker svc: empty path"},
      {"port zero", [](auto& c) { c.Port = 0; }, "checker svc: invalid port 0"},
      {"port too high", [](auto& c) { c.Port = 65536; }, "checker svc: invalid port 65536"},
      {"zero timeout", [](auto& c) { c.Timeout = 0s; }, "checker svc: invalid timeout 0s"},
      {"negative timeout", [](auto& c) { c.Timeout = -1500ms; }, "checker svc: invalid timeout -1.5s"},
      // Several faults: the first check in order wins.
      {"URL and port", [](auto& c) { c.URL.clear(); c.Port = -1; }, "checker svc: empty URL"},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one mutation from leaking into the next.
    ACAPHealthChecker bad = good;
    c.mutate(bad);
    // A fault in the second entry is found after the good first one.
    errors::Error err = errors::ErrOf(ValidateHealthCheckers({good, bad}));
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.What(), c.want) << c.name;
  }
  // 65535 is the highest port accepted, the counterpart of the 65536 refused above.
  ACAPHealthChecker edge = good;
  edge.Port = 65535;
  EXPECT_TRUE(ValidateHealthCheckers({edge}));
}

}  // namespace
}  // namespace vexo::health_check
