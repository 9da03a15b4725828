#include "lib/platform/format/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/platform/format/duration.h"
#include "lib/platform/format/timefmt.h"

using namespace std::chrono_literals;
using vexo::Error;
using vexo::Sprintf;
namespace f = vexo::format;

TEST(Sprintf, MatchesGoForTheVerbsWeUse) {
  std::vector<std::string> strs{"a", "b"};
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%v|%s|%d", "x", std::string("y"), 42), "x|y|42"},
      {Sprintf("%q", "a\"b\n\x01é"), "\"a\\\"b\\n\\x01é\""},
      {Sprintf("%q", std::string("\xff")), "\"\\xff\""},
      {Sprintf("%v %v %v", 1.5, 3.0, 1e21), "1.5 3 1e+21"},
      {Sprintf("%v %v", 1000000.0, 123456.0), "1e+06 123456"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v %v %v", 1234567.0, 123456789.0, 999999.5), "1.234567e+06 1.23456789e+08 999999.5"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%.2f %5.1f %-4d| %04d %x %X %#x", 3.14159, 2.25, 7, -42, 255, 255, 255), "3.14   2.2 7   | -042 ff FF 0xff"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%v", strs), "[a b]"},
      {Sprintf("%v", m), "map[a:1 b:2]"},
      {Sprintf("%v %s", Error{}, Error::New("boom")), "<nil> boom"},
      {Sprintf("%v", 90s), "1m30s"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%.3s|%5s|%-5s|", "abcdef", "ab", "ab"), "abc|   ab|ab   |"},
      {Sprintf("%v %v", std::numeric_limits<double>::infinity(), std::nan("")), "+Inf NaN"},
      {Sprintf("%v", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Duration, FormatsLikeGo) {
  struct Case {
    f::Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},           {1ns, "1ns"},         {1100ns, "1.1µs"},       {2200us, "2.2ms"},
      {1s, "1s"},            {90s, "1m30s"},       {3723500ms, "1h2m3.5s"}, {-5s, "-5s"},
      {100h, "100h0m0s"},    {1500ms, "1.5s"},     {60s, "1m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(f::DurationString(c.d), c.want) << c.d.count();
}

TEST(Duration, ParsesLikeGo) {
  struct Case {
    const char* in;
    f::Duration want;
  } ok[] = {{"30s", 30s},       {"5m", 5min},   {"1h", 1h},           {"1h2m3.5s", 3723500ms}, {"0", 0ns},
            {"1.5h", 90min},    {"-2s", -2s},   {"+3ms", 3ms},        {"100us", 100us},        {"1µs", 1us},
            {".5s", 500ms},     {"2h45m", 165min}};
  for (const auto& c : ok) {
    auto r = f::ParseDuration(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().What();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  struct Bad {
    const char* in;
    const char* err;
  } bad[] = {{"", "time: invalid duration \"\""},
             {"10", "time: missing unit in duration \"10\""},
             {"3x", "time: unknown unit \"x\" in duration \"3x\""},
             {"abc", "time: invalid duration \"abc\""},
             {"1s2", "time: missing unit in duration \"1s2\""},
             {".s", "time: invalid duration \".s\""},
             {"9999999999h", "time: invalid duration \"9999999999h\""}};
  for (const auto& c : bad) {
    auto r = f::ParseDuration(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().What(), c.err);
  }
}

TEST(TimeFormat, RFC3339RoundTrip) {
  auto t = f::ParseRFC3339("2025-03-01T12:00:00.123456789Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(f::FormatRFC3339Nano(*t), "2025-03-01T12:00:00.123456789Z");
  EXPECT_EQ(f::FormatRFC3339(*t), "2025-03-01T12:00:00Z");
  auto off = f::ParseRFC3339("2025-03-01T14:30:00+02:30");
  ASSERT_TRUE(off);
  EXPECT_EQ(f::FormatRFC3339Nano(*off), "2025-03-01T12:00:00Z");
  auto trimmed = f::ParseRFC3339("2025-03-01T12:00:00.500Z");
  EXPECT_EQ(f::FormatRFC3339Nano(*trimmed), "2025-03-01T12:00:00.5Z");
  EXPECT_FALSE(f::ParseRFC3339("2025-03-01 12:00:00Z"));
  EXPECT_FALSE(f::ParseRFC3339("2025-13-01T12:00:00Z"));
}
