/*
 * Pins down what the string helpers do with bytes: ASCII-only case folding and trimming, XML
 * escaping, joining, signed decimal parsing and hex output. The larger tests loop over a table and
 * print the failing input, so a new edge case is one more row.
 */
#include "lib/platform/strings/strings.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace vexo::strings {
namespace {

TEST(Strings, ToLowerChangesOnlyAsciiLetters) {
  // Bytes outside ASCII pass through untouched, so Ä keeps its case while the B after it is
  // lowered.
  EXPECT_EQ(ToLower("Running ÄB-9"), "running Äb-9");
  EXPECT_EQ(ToLower(""), "");
}

TEST(Strings, TrimSpaceRemovesAsciiBlanksAtBothEnds) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"  ok\r\n", "ok"}, {"\t\v\f", ""}, {"", ""}, {"a b", "a b"}, {"\nx y \t", "x y"},
               // A no-break space is not ASCII white space: it stays.
               {"\xc2\xa0x ", "\xc2\xa0x"}};
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Strings, EqualFoldIgnoresTheCaseOfAsciiLettersOnly) {
  // The last row guards against folding by bit 0x20 alone: '@' (0x40) and '`' (0x60) differ only
  // in that bit, as do '[' and '{', yet none of them is a letter.
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {{"Content-Type", "content-TYPE", true}, {"", "", true},      {"abc", "abd", false},
               {"abc", "ab", false},                   {"Ä", "ä", false},    {"@[", "`{", false}};
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " ~ " << c.b;
}

TEST(Strings, EscapeXMLEscapesTheFiveMarkupCharactersOnly) {
  EXPECT_EQ(EscapeXML(R"(a<b>&"c"'d' é)"), "a&lt;b&gt;&amp;&quot;c&quot;&apos;d&apos; é");
  // Input counts as plain text even when it looks escaped already, so escaping twice is not a
  // no-op.
  EXPECT_EQ(EscapeXML("&amp;"), "&amp;amp;");
  EXPECT_EQ(EscapeXML(""), "");
}

TEST(Strings, JoinPutsTheSeparatorOnlyBetweenParts) {
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"a"}, ", "), "a");
  // An empty part keeps its place: three parts give two separators.
  EXPECT_EQ(Join({"a", "", "c"}, ","), "a,,c");
}

TEST(Strings, AtoiReadsASignedDecimalAndNamesWhatItRefuses) {
  // The negative range reaches one further than the positive: 9223372036854775808 is refused bare
  // but accepted with a minus sign.
  struct Case {
    const char* in;
    int64_t want;  // when err is empty
    const char* err;
  } cases[] = {
      {"0", 0, ""},
      {"+7", 7, ""},
      {"-42", -42, ""},
      {"007", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 0, "strconv.Atoi: parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999", 0, "strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      {"", 0, "strconv.Atoi: parsing \"\": invalid syntax"},
      {"-", 0, "strconv.Atoi: parsing \"-\": invalid syntax"},
      {" 1", 0, "strconv.Atoi: parsing \" 1\": invalid syntax"},
      {"1 ", 0, "strconv.Atoi: parsing \"1 \": invalid syntax"},
      {"0x10", 0, "strconv.Atoi: parsing \"0x10\": invalid syntax"},
      {"1_000", 0, "strconv.Atoi: parsing \"1_000\": invalid syntax"},
      {"+-1", 0, "strconv.Atoi: parsing \"+-1\": invalid syntax"},
      // Read left to right: digits past 2^64 are out of range before a bad byte
      // after them is seen; digits within 2^64 but past int64 are not, so the
      // bad byte after them is syntax.
      {"99999999999999999999x", 0, "strconv.Atoi: parsing \"99999999999999999999x\": value out of range"},
      {"9223372036854775808x", 0, "strconv.Atoi: parsing \"9223372036854775808x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = Atoi(c.in);
    // ASSERT, not EXPECT, in both branches: it leaves the test before a missing value or error is
    // read.
    if (*c.err == '\0') {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Text(), c.err) << c.in;
    }
  }
}

TEST(Strings, HexWritesTwoLowercaseDigitsAByteWithTheSeparatorBetween) {
  // 0x00 and 0x0a show that the leading zero is kept.
  const unsigned char mac[] = {0x00, 0x0a, 0xf1, 0xff, 0x10, 0x9b};
  EXPECT_EQ(Hex(mac), "000af1ff109b");
  EXPECT_EQ(Hex(mac, ":"), "00:0a:f1:ff:10:9b");
  // 0x80 is negative where char is signed, and must still come out as two digits. The separator
  // may be longer than one character.
  EXPECT_EQ(Hex(std::string_view("\x01\x80", 2), "--"), "01--80");
  EXPECT_EQ(Hex(std::string_view(), ":"), "");
  EXPECT_EQ(Hex(std::string_view("\x7f"), ":"), "7f");
}

}  // namespace
}  // namespace vexo::strings
