// Date functions over Go time layouts.
#include <cstdint>

#include "lib/platform/format/duration.h"
#include "lib/platform/texttemplate/internal.h"
#include "lib/platform/texttemplate/timeutil.h"

namespace vexo::texttemplate::internal {

namespace {

// Starts as UTC with mono at -1, which AddDuration reads as no monotonic reading, and is then
// moved to the local zone.
TimeValue FromUnix(int64_t sec) { return InLocal(TimeValue{sec, 0, 0, "UTC", false, -1}); }

// The time a date argument stands for: a time, Unix seconds, or now.
TimeValue DateArg(const Value& v, bool allow_int32) {
  // Integers of other types, and Int32 unless allow_int32 is set, fall through to the current
  // time, as do strings. No argument raises an error here.
  if (v.kind() == Kind::Time) return v.AsTime();
  if (v.kind() == Kind::Int && (v.type() == GoType::Int || v.type() == GoType::Int64 ||
                                (allow_int32 && v.type() == GoType::Int32)))
    return FromUnix(v.AsInt());
  return Now();
}

// A zone name that InZone rejects falls back to UTC, so a bad name changes the output but does not
// stop the template. The final dereference relies on InZone accepting "UTC".
std::string DateInZone(const std::string& fmt, const Value& date, const std::string& zone) {
  TimeValue t = DateArg(date, true);
  auto z = InZone(t, zone);
  if (!z) z = InZone(t, "UTC");
  return FormatTime(*z, fmt);
}

// Adds in 128 bits because seconds times 10^9 can exceed 64 bits. The result keeps nsec within 0
// to 999999999, even for times before 1970.
TimeValue AddDuration(const TimeValue& t, int64_t ns) {
  TimeValue r = t;
  __int128 total = static_cast<__int128>(t.sec) * 1000000000 + t.nsec + ns;
  __int128 sec = total / 1000000000;
  __int128 nsec = total % 1000000000;
  // C++ division truncates toward zero, so a negative total leaves a negative remainder. A total
  // of -1 gives sec 0 and nsec -1, corrected to sec -1 and nsec 999999999.
  if (nsec < 0) {
    nsec += 1000000000;
    sec -= 1;
  }
  r.sec = static_cast<int64_t>(sec);
  r.nsec = static_cast<int32_t>(nsec);
  // A monotonic reading pushed past its range is dropped (the wall time stays).
  if (t.mono >= 0 && __builtin_add_overflow(t.mono, ns, &r.mono)) r.mono = -1;
  // The zone data copied from t belongs to the old instant, so a local time is converted again for
  // the new one.
  if (t.local) r = InLocal(r);
  return r;
}

// Compares wall-clock seconds and nanoseconds and does not use mono. A time in the future gives a
// negative result.
int64_t SinceNs(const TimeValue& t) {
  TimeValue now = Now();
  // A gap wider than a 64-bit count of nanoseconds holds gives the longest one of its sign.
  __int128 d = (static_cast<__int128>(now.sec) - t.sec) * 1000000000 + (now.nsec - t.nsec);
  if (d > INT64_MAX) return INT64_MAX;
  if (d < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Rounds d to the nearest multiple of m, with halves going away from zero. m must be positive.
// With m at 1s, 1.5s has remainder 0.5s and becomes 2s, while -1.5s becomes -2s.
int64_t RoundNs(int64_t d, int64_t m) {
  int64_t r = d % m;
  int64_t out = 0;
  // Like Duration.Round: rounding past either end gives that end.
  if (d < 0) {
    // The remainder takes the sign of d, so it is negated to compare its size with half of m.
    r = -r;
    if (r + r < m) return d + r;
    return __builtin_add_overflow(d, r - m, &out) ? INT64_MIN : out;
  }
  if (r + r < m) return d - r;
  return __builtin_add_overflow(d, m - r, &out) ? INT64_MAX : out;
}

// toDate returns this when parsing fails. The seconds must stay equal to the number IsZero
// compares with, so that a template can detect the failure.
Value ZeroTime() {
  TimeValue t;
  t.sec = -62135596800LL;
  t.zone = "UTC";
  return Value::Time(t);
}

}  // namespace

// The map is built once, on the first call, and the returned reference stays valid afterwards. In
// each entry a[0] is the time the method is called on, and the parameter list names just what
// follows it, so Format finds its layout in a[1].
const FuncMap& TimeMethods() {
  static const FuncMap m = [] {
    using P = Param;
    FuncMap t;
    auto tm = [](const Args& a) -> const TimeValue& { return a[0].AsTime(); };
    t["Format"] = Fn({P::String}, [tm](Args& a) { return Ok(Value(FormatTime(tm(a), a[1].AsString()))); });
    t["String"] = Fn({}, [tm](Args& a) { return Ok(Value(TimeString(tm(a)))); });
    t["Unix"] = Fn({}, [tm](Args& a) { return Ok(Value(tm(a).sec)); });
    // Works before 1970 because nsec counts forward from sec: sec -1 with nsec 999000000 gives
    // -1000 + 999 = -1.
    t["UnixMilli"] = Fn({}, [tm](Args& a) { return Ok(Value(tm(a).sec * 1000 + tm(a).nsec / 1000000)); });
    // Wraps outside 1678 to 2262: nanoseconds since 1970 in 64 bits, modulo 2^64.
    t["UnixNano"] = Fn({}, [tm](Args& a) {
      // Unsigned arithmetic makes the wrap well defined; signed overflow would be undefined
      // behaviour.
      const uint64_t ns = static_cast<uint64_t>(tm(a).sec) * 1000000000ULL + static_cast<uint64_t>(tm(a).nsec);
      return Ok(Value(static_cast<int64_t>(ns)));
    });
    t["UTC"] = Fn({}, [tm](Args& a) {
      TimeValue r = *InZone(tm(a), "UTC");
      // Conversion to another zone through UTC or Local drops the monotonic reading.
      r.mono = -1;
      return Ok(Value::Time(r));
    });
    t["Local"] = Fn({}, [tm](Args& a) {
      TimeValue r = InLocal(tm(a));
      r.mono = -1;
      return Ok(Value::Time(r));
    });
    t["Year"] = Fn({}, [tm](Args& a) { return Ok(Value::Int(ToCivil(tm(a)).year)); });
    t["YearDay"] = Fn({}, [tm](Args& a) { return Ok(Value::Int(ToCivil(tm(a)).yday)); });
    t["Day"] = Fn({}, [tm](Args& a) { return Ok(Value::Int(ToCivil(tm(a)).day)); });
    t["Hour"] = Fn({}, [tm](Args& a) { return Ok(Value::Int(ToCivil(tm(a)).hour)); });
    t["Minute"] = Fn({}, [tm](Args& a) { return Ok(Value::Int(ToCivil(tm(a)).min)); });
    t["Second"] = Fn({}, [tm](Args& a) { return Ok(Value::Int(ToCivil(tm(a)).sec)); });
    t["Nanosecond"] = Fn({}, [tm](Args& a) { return Ok(Value::Int(tm(a).nsec)); });
    t["IsZero"] = Fn({}, [tm](Args& a) { return Ok(Value(tm(a).sec == -62135596800LL && tm(a).nsec == 0)); });
    return t;
  }();
  return m;
}

// Here a[0] is the first template argument, unlike in TimeMethods, where it is the receiver.
void AddDateFuncs(FuncMap& m) {
  using P = Param;
  m["now"] = Fn({}, [](Args&) { return Ok(Value::Time(Now())); });
  m["ago"] = Fn({P::Any}, [](Args& a) {
    // An Int32 is not taken as Unix seconds here, though date and htmlDate accept one; it counts
    // as now.
    TimeValue t = DateArg(a[0], false);
    return Ok(Value(format::DurationString(std::chrono::nanoseconds(RoundNs(SinceNs(t), 1000000000)))));
  });
  m["date"] = Fn({P::String, P::Any}, [](Args& a) { return Ok(Value(DateInZone(a[0].AsString(), a[1], "Local"))); });
  auto in_zone = [](Args& a) { return Ok(Value(DateInZone(a[0].AsString(), a[1], a[2].AsString()))); };
  m["dateInZone"] = Fn({P::String, P::Any, P::String}, in_zone);
  m["date_in_zone"] = Fn({P::String, P::Any, P::String}, in_zone);
  m["htmlDate"] = Fn({P::Any}, [](Args& a) { return Ok(Value(DateInZone("2006-01-02", a[0], "Local"))); });
  m["htmlDateInZone"] = Fn({P::Any, P::String}, [](Args& a) {
    return Ok(Value(DateInZone("2006-01-02", a[0], a[1].AsString())));
  });
  // Builds the handler for both families. The flag matters just when the duration text fails to
  // parse: the must variants return the error, the others return the time unchanged. The time
  // comes last so that it can be piped in.
  auto modify = [](bool must) {
    return [must](Args& a) -> errors::Result<Value> {
      auto d = format::ParseDuration(a[0].AsString());
      if (!d) {
        if (must) return errors::Fail(d.error());
        return a[1];
      }
      return Value::Time(AddDuration(a[1].AsTime(), d->count()));
    };
  };
  m["dateModify"] = Fn({P::String, P::Time}, modify(false));
  m["date_modify"] = Fn({P::String, P::Time}, modify(false));
  m["mustDateModify"] = Fn({P::String, P::Time}, modify(true));
  m["must_date_modify"] = Fn({P::String, P::Time}, modify(true));
  // Reads a number of seconds from a string or an Int64. Other types, plain Int included, leave n
  // at 0.
  m["duration"] = Fn({P::Any}, [](Args& a) {
    int64_t n = 0;
    if (a[0].kind() == Kind::String) {
      // A decimal int64 with an optional sign; zero for any other text
      const std::string& s = a[0].AsString();
      try {
        size_t used = 0;
        long long v = std::stoll(s, &used, 10);
        // Trailing text leaves used short of the size, so "12s" gives 0. Text that is not a number
        // or is out of range makes stoll throw, which also gives 0.
        if (used == s.size() && (s[0] != '+' || s.size() > 1)) n = v;
      } catch (...) {
        n = 0;
      }
    } else if (a[0].type() == GoType::Int64) {
      n = a[0].AsInt();
    }
    __int128 ns = static_cast<__int128>(n) * 1000000000;
    // The 128-bit product reveals overflow; the unsigned product then keeps the low 64 bits, so
    // the result wraps.
    if (ns > INT64_MAX || ns < INT64_MIN) ns = static_cast<int64_t>(static_cast<uint64_t>(n) * 1000000000ULL);
    return Ok(Value(format::DurationString(std::chrono::nanoseconds(static_cast<int64_t>(ns)))));
  });
  // Gives one truncated unit and drops the sign: 90 minutes becomes "1h". A string is parsed as a
  // duration, an Int64 is nanoseconds, and a time stands for its age. Unparsable text counts as
  // zero.
  m["durationRound"] = Fn({P::Any}, [](Args& a) {
    int64_t d = 0;
    if (a[0].kind() == Kind::String) {
      auto p = format::ParseDuration(a[0].AsString());
      if (p) d = p->count();
    } else if (a[0].type() == GoType::Int64) {
      d = a[0].AsInt();
    } else if (a[0].kind() == Kind::Time) {
      d = SinceNs(a[0].AsTime());
    }
    uint64_t u = static_cast<uint64_t>(d);
    // Negating as unsigned also gives the right magnitude for INT64_MIN, which has no positive
    // int64 counterpart.
    if (d < 0) u = 0 - u;
    const uint64_t second = 1000000000ULL, minute = 60 * second, hour = 60 * minute, day = 24 * hour,
                   month = 30 * day, year = 365 * day;
    std::string r = "0s";
    // The comparisons are strict, so a value equal to a unit uses the next smaller one: exactly
    // one hour gives "60m", and exactly one second gives "0s".
    if (u > year) r = std::to_string(u / year) + "y";
    else if (u > month) r = std::to_string(u / month) + "mo";
    else if (u > day) r = std::to_string(u / day) + "d";
    else if (u > hour) r = std::to_string(u / hour) + "h";
    else if (u > minute) r = std::to_string(u / minute) + "m";
    else if (u > second) r = std::to_string(u / second) + "s";
    return Ok(Value(r));
  });
  m["toDate"] = Fn({P::String, P::String}, [](Args& a) {
    auto t = ParseTime(a[0].AsString(), a[1].AsString());
    return Ok(t ? Value::Time(*t) : ZeroTime());
  });
  m["mustToDate"] = Fn({P::String, P::String}, [](Args& a) -> errors::Result<Value> {
    auto t = ParseTime(a[0].AsString(), a[1].AsString());
    if (!t) return errors::Fail(t.error());
    return Value::Time(*t);
  });
  m["unixEpoch"] = Fn({P::Time}, [](Args& a) { return Ok(Value(std::to_string(a[0].AsTime().sec))); });
}

}  // namespace vexo::texttemplate::internal
