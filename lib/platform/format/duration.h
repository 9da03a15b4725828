// Duration text ("1h2m3.5s", "1.5ms", "0s") and its parser.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/platform/errors/error.h"

namespace vexo::format {

using Duration = std::chrono::nanoseconds;

// time.Duration.String.
std::string DurationString(Duration d);
// Parses a duration text ("1h30m", "-1.5s", "300ms"); 'time: invalid duration "x"'.
errors::Result<Duration> ParseDuration(std::string_view s);
// The duration as a floating-point number of seconds.
double Seconds(Duration d);

}  // namespace vexo::format
