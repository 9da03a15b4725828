// RFC 3339 text of time points, with or without nanoseconds (trailing zeros dropped).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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
// A time before 1678 or after 2262 is an error ("parsing time \"x\": year out of range").
errors::Result<TimePoint> ParseRFC3339(std::string_view s);
// The time point secs seconds and nanos (0 to 999999999) nanoseconds after 1970-01-01T00:00:00Z; none when it
// falls outside what a nanosecond time point holds (about 1677-09-21 to 2262-04-11).
std::optional<TimePoint> FromUnix(int64_t secs, int64_t nanos = 0);
// As FromUnix, but a time beyond either end gives that end: a certificate valid until
// "99991231235959Z" (no fixed end) is valid until the last time point.
TimePoint FromUnixSaturated(int64_t secs);

}  // namespace vexo::format
