/*
 * Turns nanosecond time points into RFC 3339 text and back. Both public formatters share one
 * routine that differs only in zone and fraction. The parser checks characters at fixed positions,
 * turns the date into a day count, subtracts the zone offset and leaves the range check to
 * FromUnix, so a time that a TimePoint cannot hold becomes an error there instead of wrapping.
 */
#include "lib/platform/format/timefmt.h"

#include <cstdio>
#include <ctime>
#include <type_traits>

#include "lib/platform/format/format.h"

namespace vexo::format {

namespace {

std::string Format(TimePoint t, bool utc, bool nano) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000LL;
  int64_t frac = ns % 1000000000LL;
  // Division truncates toward zero, so one nanosecond before 1970 gives secs 0 and frac -1;
  // borrowing a second makes it -1 and 999999999, which is what the calendar fields and the
  // printed fraction need.
  if (frac < 0) {
    frac += 1000000000LL;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (utc) gmtime_r(&tt, &tm);
  else localtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (nano && frac) {
    char fb[16];
    // The nine digits keep leading zeros: 5000000 becomes ".005000000", then ".005". frac is not
    // zero here, so the trimming stops at a digit before it reaches the point.
    std::snprintf(fb, sizeof fb, ".%09lld", static_cast<long long>(frac));
    std::string f = fb;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = utc ? 0 : tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char ob[40];
    long a = off < 0 ? -off : off;
    std::snprintf(ob, sizeof ob, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    out += ob;
  }
  return out;
}

// Days from 1970-01-01 to the date, negative before it. Years are counted from March so that a
// leap day comes last: 1970-01-01 is in year 1969, giving era 4, yoe 369, doy 306, doe 135080, and
// 584388 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::optional<TimePoint> FromUnix(int64_t secs, int64_t nanos) {
  static_assert(std::is_same_v<TimePoint::duration, std::chrono::nanoseconds>);
  // Before 1970 the whole seconds alone may pass the earliest time that the fraction brings back.
  if (secs < 0 && nanos > 0) {
    // The instant stays the same: -1 s and 500000000 ns become 0 s and -500000000 ns.
    secs += 1;
    nanos -= 1000000000;
  }
  int64_t ns = 0;
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &ns) || __builtin_add_overflow(ns, nanos, &ns)) {
    return std::nullopt;
  }
  return TimePoint(std::chrono::nanoseconds(ns));
}

TimePoint FromUnixSaturated(int64_t secs) {
  if (auto t = FromUnix(secs)) return *t;
  return secs < 0 ? TimePoint::min() : TimePoint::max();
}

std::string FormatRFC3339(TimePoint t, bool utc) { return Format(t, utc, false); }
std::string FormatRFC3339Nano(TimePoint t, bool utc) { return Format(t, utc, true); }

errors::Result<TimePoint> ParseRFC3339(std::string_view s) {
  auto bad = [&]() {
    return errors::Fail(errors::Error::New("parsing time " + Quote(s) + " as \"2006-01-02T15:04:05Z07:00\": cannot parse"));
  };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // The length test must come before the first direct index; 20 is 19 characters of date and time
  // plus at least a zone letter.
  if (!num(0, 4, Y) || s.size() < 20 || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) || s[16] != ':' ||
      !num(17, 2, sec))
    return bad();
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return bad();
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are consumed but dropped, not rounded; shorter fractions are scaled
      // up, so ".5" gives 500000000.
      if (digits < 9) {
        frac = frac * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return bad();
    while (digits++ < 9) frac *= 10;
  }
  int64_t off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) return bad();
    // The offset is how far the written time is ahead of UTC, so it is subtracted below:
    // 12:00+02:00 is 10:00Z.
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  int64_t days = DaysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D));
  int64_t secs = days * 86400 + h * 3600 + m * 60 + sec - off;
  auto t = FromUnix(secs, frac);
  if (!t) return errors::Fail(errors::Error::New("parsing time " + Quote(s) + ": year out of range"));
  return *t;
}

}  // namespace vexo::format
