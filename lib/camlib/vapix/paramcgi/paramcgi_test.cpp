/*
 * Pins the reading rules for parameter answers with tables of cases, whose names are printed on
 * failure. The tests also mark where the readers differ: Entries keeps white space that Find
 * trims, Map and Find choose opposite ends of a repeated name, and ReadSingle cuts a value at a
 * second equals sign that the others keep.
 */
#include "lib/camlib/vapix/paramcgi/paramcgi.h"

#include <gtest/gtest.h>

#include <utility>

namespace vexo::paramcgi {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the views into owned strings, so that whole lists can be compared with the expected
// pairs.
Pairs Listed(std::string_view answer) {
  Pairs out;
  for (const Entry& e : Entries(answer)) out.emplace_back(e.Name, e.Value);
  return out;
}

TEST(ParamList, EntriesSplitEachLineAtItsFirstEqualsSign) {
  struct Case {
    const char* name;
    std::string answer;
    Pairs entries;
  };
  // Lines are split at the line feed alone, so the carriage return of a "\r\n" ending stays in the
  // value, as the "nothing trimmed" case shows.
  const Case cases[] = {
      {"one line", "root.Brand.ProdNbr=M3215\n", {{"root.Brand.ProdNbr", "M3215"}}},
      {"no final line feed", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
      {"equals inside the value", "root.X=a=b=c", {{"root.X", "a=b=c"}}},
      {"empty value", "root.X=\n", {{"root.X", ""}}},
      {"nothing trimmed", " root.X = 2 \r\n", {{" root.X ", " 2 \r"}}},
      {"names keep what prefix they came with", "root.A=1\nA=2", {{"root.A", "1"}, {"A", "2"}}},
      {"blank, bare and leading-equals lines skipped", "\nbare\n=orphan\n\na=1\n", {{"a", "1"}}},
      {"an error answer has no entries", "# Error: Error -1 getting param in group 'X'\n", {}},
      {"empty answer", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Listed(c.answer), c.entries) << c.name;
}

TEST(ParamList, MapKeepsTheLastAndFindTheFirstOfARepeatedName) {
  const std::string answer = "a=1\nb=\na=2\n";
  const std::map<std::string, std::string> all = Map(answer);
  // The name b stays in the map with an empty value; an empty value does not count as absent.
  EXPECT_EQ(all, (std::map<std::string, std::string>{{"a", "2"}, {"b", ""}}));
  EXPECT_EQ(Find(answer, "a"), std::optional<std::string_view>("1"));
}

TEST(ParamList, FindComparesTrimmedNamesWholeAndTrimsTheValue) {
  struct Case {
    const char* name;
    std::string answer;
    std::string wanted;
    // None means that no entry has the name, while an empty view means that the entry exists
    // without a value; the table holds both.
    std::optional<std::string_view> value;
  };
  const Case cases[] = {
      {"plain", "root.ImageSource.NbrOfSources=2\n", "root.ImageSource.NbrOfSources", "2"},
      {"trimmed both sides", "  root.N \t= 4 \r\n", "root.N", "4"},
      {"equals inside the value", "root.N=1=2", "root.N", "1=2"},
      {"empty value", "root.N=\n", "root.N", ""},
      {"no root prefix added", "ImageSource.NbrOfSources=2", "root.ImageSource.NbrOfSources", std::nullopt},
      {"no root prefix dropped", "root.N=2", "N", std::nullopt},
      {"a longer name is another name", "root.N.More=2", "root.N", std::nullopt},
      {"found past other lines", "root.A=1\n# comment\nroot.N=3\n", "root.N", "3"},
      {"absent", "root.A=1\n", "root.N", std::nullopt},
      {"error answer", "# Error: no such group\n", "root.N", std::nullopt},
  };
  // The returned view points into c.answer, which stays alive in cases during the comparison.
  for (const auto& c : cases) EXPECT_EQ(Find(c.answer, c.wanted), c.value) << c.name;
}

TEST(ParamList, SingleReadsTheAnswerWithoutLineFeedsUpToTheNextEqualsSign) {
  struct Case {
    const char* name;
    std::string answer;
    std::string text;
    std::optional<std::string> value;
  };
  // Removing line feeds joins the lines: "a=1\nb=2\n" becomes "a=1b=2", and the text between its
  // two equals signs is "1b". A leading equals sign still gives a value here, whereas Entries
  // skips such a line.
  const Case cases[] = {
      {"one line", "root.Recording.DefaultSplitDuration=300\n", "root.Recording.DefaultSplitDuration=300", "300"},
      {"equals inside the value", "root.R=5=6", "root.R=5=6", "5"},
      {"lines run together", "a=1\nb=2\n", "a=1b=2", "1b"},
      {"leading equals", "=300", "=300", "300"},
      {"empty value", "root.R=\n", "root.R=", ""},
      {"nothing trimmed", "root.R= 30\r\n", "root.R= 30\r", " 30\r"},
      {"error answer", "# Error: Error -1\n", "# Error: Error -1", std::nullopt},
      {"empty answer", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const Single s = ReadSingle(c.answer);
    EXPECT_EQ(s.Text, c.text) << c.name;
    EXPECT_EQ(s.Value, c.value) << c.name;
  }
}

}  // namespace
}  // namespace vexo::paramcgi
