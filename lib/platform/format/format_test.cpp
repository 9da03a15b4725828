/*
 * Pins the exact bytes the text formatter, duration and timestamp code print, since peers match on
 * them. The Sprintf tests pair a printed text with a literal, going through MakeArg for C++ values
 * or through hand-built Arg trees handed to FormatArgs. The duration and time tests parse, print
 * and compare in both directions, and also fix the error text of refused input. Tests share no
 * state, so they can run in any order.
 */
#include "lib/platform/format/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "lib/platform/format/duration.h"
#include "lib/platform/format/timefmt.h"

using namespace std::chrono_literals;
using vexo::Error;
using vexo::Sprintf;
namespace f = vexo::format;

// The %v float rows fix where the exponent form starts: 999999.5 stays plain but 1000000.0 prints
// 1e+06, and 0.0001 stays plain but 0.00001 prints 1e-05. A sign counts toward the width, so %04d
// of -42 is -042. 2.25 is an exact tie in binary and rounds to the even digit, 2.2.
TEST(Sprintf, MatchesGoForTheVerbsWeUse) {
  std::vector<std::string> strs{"a", "b"};
  // Inserted out of order on purpose: std::map iterates by key, so the expected text starts with
  // a.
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
  // Each Sprintf call has already run while the array was initialised; this loop only compares,
  // and EXPECT lets later rows report after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Invalid code points (-1, 0xD800) print as U+FFFD. After %[1]d the next plain verb reads operand
// 2. Precision turns zero padding into spaces, so %08.3d of 7 is five spaces and 007, while %#08x
// pads to eight digits first and then adds 0x, giving ten characters. %.1x cuts by byte, leaving
// c3 from a two-byte rune. The oversized width ends in NOVERB without consuming its operand, hence
// the EXTRA text.
TEST(Sprintf, RunesQuotingAndOperandSelectionAsGo) {
  struct Case {
    std::string got, want;
  } cases[] = {
      // Integers as characters.
      {Sprintf("%q %q %q %q", 97, 0x1F600, 39, -1), "'a' '\xF0\x9F\x98\x80' '\\'' '\xEF\xBF\xBD'"},
      {Sprintf("%+q %+q %+q", 97, 0xE9, 0x1F600), "'a' '\\u00e9' '\\U0001f600'"},
      {Sprintf("%q %q", 10, 0xD800), "'\\n' '\xEF\xBF\xBD'"},
      {Sprintf("%U %#U %#U %#U", 97, 97, 0x1F600, 10), "U+0061 U+0061 'a' U+1F600 '\xF0\x9F\x98\x80' U+000A"},
      {Sprintf("%.6U|%-8U|%c%c", 97, 97, 72, 0x1F600), "U+000061|U+0061  |H\xF0\x9F\x98\x80"},
      // Strings.
      {Sprintf("%+q", "h\xC3\xA9llo\n"), "\"h\\u00e9llo\\n\""},
      {Sprintf("%#q|%#q|%#q", "ab", "a`b", "a\nb"), "`ab`|\"a`b\"|\"a\\nb\""},
      {Sprintf("%.1x|% x|%#x|% #x", "\xC3\xA9", "ab", "ab", "ab"), "c3|61 62|0x6162|0x61 0x62"},
      {Sprintf("%q", std::vector<std::string>{"a", "b c"}), "[\"a\" \"b c\"]"},
      // Argument indexes, '*', and what fmt prints when they do not fit.
      {Sprintf("%[2]d %[1]d|%[1]d %d", 1, 2), "2 1|1 2"},
      {Sprintf("%[3]d|%[0]d|%[x]d", 1, 2), "%!d(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)"},
      {Sprintf("%*d|%-*d|%.*f", 4, 7, 3, 8, 2, 3.14159), "   7|8  |3.14"},
      {Sprintf("%*d", "x", 5), "%!(BADWIDTH)5"},
      {Sprintf("%2000000000d", 1), "%!(NOVERB)%!(EXTRA int=1)"},
      {Sprintf("%d|%5d", 1, "x", nullptr), "1|%!d(string=    x)%!(EXTRA <nil>)"},
      {Sprintf("%s|%v|%\xC3\xA9", nullptr, nullptr, 1), "%!s(<nil>)|<nil>|%!\xC3\xA9(int=1)"},
      {Sprintf("%T %T %T", "a", 1.5, std::vector<int>{}), "string float64 []int"},
      // Integer flags: '#' prefixes after zero padding; "%.0d" of 0 is empty; %+v shows no sign.
      {Sprintf("%#08x|%08.3d|%.0d|%5.0d|%+d|%+v", 255, 7, 0, 0, 5, 5), "0x000000ff|     007||     |+5|5"},
      {Sprintf("%#o %O %#b", 8, 8, 5), "010 0o10 0b101"},
      {Sprintf("%v %+v % v %05v", -std::numeric_limits<double>::infinity(), std::nan(""), std::nan(""),
               std::numeric_limits<double>::infinity()),
       "-Inf NaN  NaN  +Inf"},
      {Sprintf("%.20f", 0.1), "0.10000000000000000555"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, PrintsCompositeValuesElementByElement) {
  // Built by hand because MakeArg never yields a Struct. Names and values are matched by position,
  // so both vectors must keep the same order and length.
  f::Arg s;
  s.kind = f::Arg::Kind::Struct;
  s.type = "pkg.rec";
  s.fields = {"Name", "Port"};
  s.elems = {f::MakeArg("cam"), f::MakeArg(80)};
  f::Arg list;
  list.kind = f::Arg::Kind::List;
  // Copies s, so the struct must be filled in before this point. The list's type stays empty,
  // which is why %T falls back to []interface {}.
  list.elems = {f::MakeArg(1), f::MakeArg("a"), f::MakeArg(nullptr), s};
  struct Case {
    const char* fmt;
    const char* want;
  } cases[] = {
      {"%v", "[1 a <nil> {cam 80}]"},
      {"%+v", "[1 a <nil> {Name:cam Port:80}]"},
      {"%d", "[1 %!d(string=a) <nil> {%!d(string=cam) 80}]"},
      {"%3v", "[  1   a <nil> {cam  80}]"},
      {"%T", "[]interface {}"},
  };
  // Verb, flags and width reach every leaf rather than the whole list: %3v pads 1 to three
  // columns, and %d reports a bad verb only for the string elements.
  for (const auto& c : cases) EXPECT_EQ(f::FormatArgs(c.fmt, {list}), c.want) << c.fmt;

  // %w is Errorf's: it wraps there and is a bad verb where wrapping is off.
  f::PrintOptions plain;
  plain.wrap_verb = false;
  EXPECT_EQ(f::FormatArgs("%w", {f::MakeArg("x")}, plain), "%!w(string=x)");
  Error cause = Error::New("boom");
  // Indexes swap the operands, so this also checks that the cause is tracked by operand index and
  // not by verb position.
  Error e = vexo::Errorf("a %[2]s: %[1]w", cause, "b");
  EXPECT_EQ(e.What(), "a b: boom");
  // Matching text alone would not prove wrapping; the cause must still be found through the error
  // chain.
  EXPECT_TRUE(e.Is(cause));

  // A limit stops widths from growing the text without bound.
  f::PrintOptions small;
  small.max_len = 100;
  bool overflow = false;
  // Unlimited, this width would produce 999999 bytes. The null argument skips the list of wrapped
  // operands to reach the overflow flag.
  std::string out = f::FormatArgs("%999999d", {f::MakeArg(1)}, small, nullptr, &overflow);
  EXPECT_TRUE(overflow);
  EXPECT_LE(out.size(), 100u);
}

// Hours are the largest unit, so 100h is not split into days, and smaller units stay once a larger
// one is printed (1m0s). 3723500ms is 3600 + 120 + 3.5 seconds, thus 1h2m3.5s.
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
    // ASSERT leaves the whole test on failure, which keeps the dereference below from touching an
    // empty result.
    ASSERT_TRUE(r) << c.in << ": " << r.error().What();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // A bare 0 is accepted above, yet 10 needs a unit. The last row is well formed but is about
  // 3.6e22 nanoseconds, beyond the 9.2e18 a signed 64-bit count holds.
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
  // The offset is subtracted to reach UTC: 14:30 at +02:30 is 12:00Z, and a zero fraction is
  // omitted.
  EXPECT_EQ(f::FormatRFC3339Nano(*off), "2025-03-01T12:00:00Z");
  auto trimmed = f::ParseRFC3339("2025-03-01T12:00:00.500Z");
  EXPECT_EQ(f::FormatRFC3339Nano(*trimmed), "2025-03-01T12:00:00.5Z");
  EXPECT_FALSE(f::ParseRFC3339("2025-03-01 12:00:00Z"));
  EXPECT_FALSE(f::ParseRFC3339("2025-13-01T12:00:00Z"));
}

// A nanosecond time point holds 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z;
// text beyond either end is refused, not wrapped.
TEST(TimeFormat, RFC3339OutOfRange) {
  // Rows with offsets look in range until converted: 01:12:43 at +01:01 is 00:11:43Z, a minute
  // before the lower end, so the range must be judged after the offset is applied.
  const char* const outside[] = {
      "0001-01-01T00:00:00Z",           "0001-01-01T00:00:00.5Z",         "1000-06-15T12:00:00Z",
      "1012-01-01T00:00:00+05:00",      "1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:42Z",
      "1677-09-21T01:12:43.145224192+01:01", "2262-04-11T23:47:16.854775808Z", "2262-04-11T23:47:17Z",
      "2262-04-11T23:47:16.854775807-00:01", "9999-12-31T23:59:59.999999999Z", "0000-01-01T00:00:00Z",
  };
  for (const char* in : outside) {
    auto r = f::ParseRFC3339(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().What(), std::string("parsing time \"") + in + "\": year out of range");
  }
  const char* const edges[] = {"1677-09-21T00:12:43.145224192Z", "2262-04-11T23:47:16.854775807Z"};
  for (const char* in : edges) {
    auto r = f::ParseRFC3339(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(f::FormatRFC3339Nano(*r), in);
  }
  EXPECT_EQ(f::ParseRFC3339("2262-04-11T23:47:16.854775807Z")->time_since_epoch().count(), INT64_MAX);
  // The hard edge: the whole seconds round down to -9223372037, which times 1e9 is already below
  // INT64_MIN; only adding the 145224192 fraction brings the sum back to exactly the minimum.
  EXPECT_EQ(f::ParseRFC3339("1677-09-21T00:12:43.145224192Z")->time_since_epoch().count(), INT64_MIN);
}
