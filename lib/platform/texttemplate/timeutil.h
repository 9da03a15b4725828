// Time layouts written as the reference time ("2006-01-02T15:04:05Z07:00"), and zones.
#pragma once

#include <string>
#include <string_view>

#include "lib/platform/errors/error.h"
#include "lib/platform/texttemplate/value.h"

namespace vexo::texttemplate {

// time.Time.Format.
std::string FormatTime(const TimeValue& t, std::string_view layout);
// Parses value by layout in the local zone; errors start 'parsing time "v"'.
errors::Result<TimeValue> ParseTime(std::string_view layout, std::string_view value);
// time.Now() in the local zone, with a monotonic reading.
TimeValue Now();
// The same instant in another zone: "UTC", "Local" or a zone-database name.
// Fails like time.LoadLocation for an unknown name.
errors::Result<TimeValue> InZone(const TimeValue& t, std::string_view zone);
// The same instant in the local zone.
TimeValue InLocal(const TimeValue& t);
// Civil date parts of a time in its own offset.
struct Civil {
  int64_t year;
  int month, day, hour, min, sec, yday, wday;
};
Civil ToCivil(const TimeValue& t);
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);

}  // namespace vexo::texttemplate
