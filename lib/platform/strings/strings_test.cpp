#include "lib/platform/strings/strings.h"

#include <gtest/gtest.h>

namespace vexo::strings {
namespace {

TEST(Strings, ToLowerChangesOnlyAsciiLetters) {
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
  EXPECT_EQ(EscapeXML("&amp;"), "&amp;amp;");
  EXPECT_EQ(EscapeXML(""), "");
}

TEST(Strings, JoinPutsTheSeparatorOnlyBetweenParts) {
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"a"}, ", "), "a");
  EXPECT_EQ(Join({"a", "", "c"}, ","), "a,,c");
}

}  // namespace
}  // namespace vexo::strings
