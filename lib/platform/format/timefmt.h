// RFC 3339 text of time points, with or without nanoseconds (trailing zeros dropped).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/platform/errors/error.h"

namespace vexo::format {

using TimePoint = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05Z07:00"; utc=false uses the process's local zone.
std::string FormatRFC3339(TimePoint t, bool utc = true);
// "2006-01-02T15:04:05.999999999Z07:00": the fraction with trailing zeros removed.
std::string FormatRFC3339Nano(TimePoint t, bool utc = true);
// Accepts both forms (any fraction length, "Z" or a +hh:mm offset).
errors::Result<TimePoint> ParseRFC3339(std::string_view s);

}  // namespace vexo::format
