/*
 * Supplies a fixed list with one probe, and a separate check that stops at the first bad field,
 * taking entries in list order and their fields in the order name, URL, path, port, timeout.
 */
#include "src/infrastructure/config/features/health_check/health_check.h"

#include "lib/platform/format/duration.h"
#include "lib/platform/format/format.h"

namespace vexo::health_check {

using namespace std::chrono_literals;

std::vector<ACAPHealthChecker> HealthCheckers() {
  return {
      ACAPHealthChecker{
          .Name = "video-manager",
          .URL = "http://127.0.0.1",
          .Path = "/api/v1/health",
          .Port = 8010,
          .Timeout = 1s,
          .RetryDelay = 10s,
          .RetryTimeout = 60s,
      },
  };
}

errors::Result<void> ValidateHealthCheckers(const std::vector<ACAPHealthChecker>& checkers) {
  for (const auto& c : checkers) {
    // The name comes first because the later messages quote it to say which entry is at fault.
    if (c.Name.empty()) return errors::Fail(errors::Error::New("health checker with empty name"));
    if (c.URL.empty()) return errors::Fail(Errorf("checker %s: empty URL", c.Name));
    if (c.Path.empty()) return errors::Fail(Errorf("checker %s: empty path", c.Name));
    if (c.Port < 1 || c.Port > 65535) return errors::Fail(Errorf("checker %s: invalid port %d", c.Name, c.Port));
    // Zero and negative values both fail; -1500ms is reported as -1.5s.
    if (c.Timeout <= std::chrono::nanoseconds::zero()) {
      return errors::Fail(Errorf("checker %s: invalid timeout %s", c.Name, format::DurationString(c.Timeout)));
    }
  }
  return {};
}

}  // namespace vexo::health_check
