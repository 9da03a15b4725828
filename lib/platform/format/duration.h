// Go's time.Duration text ("1h2m3.5s", "1.5ms", "0s") and its parser.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/platform/errors/error.h"

namespace vexo::format {

using Duration = std::chrono::nanoseconds;

// time.Duration.String.
std::string DurationString(Duration d);
// time.ParseDuration, with Go's error texts.
errors::Result<Duration> ParseDuration(std::string_view s);
// Go's Duration.Seconds(): the duration as a floating-point number of seconds.
double Seconds(Duration d);

}  // namespace vexo::format
