/*
 * Checks Document and errorFromResponse on small literal answers held in tables of input and
 * expected result. Each XML or JSON text is loaded once, then queried through dotted paths with
 * Text, Int and List, and a path or text that must be refused stands beside those that work. The
 * cases share no state, so a new row can be added to a table without touching the others.
 */
#include "src/models/axis_capabilities/document.h"

#include <gtest/gtest.h>


namespace vexo::axis_capabilities {
namespace {

TEST(Document, XMLPathsAttributesListsAndText) {
  auto d = Document::LoadXML(
      "<?xml version=\"1.0\"?><root a=\"1\"><x:g xmlns:x=\"urn:x\" name=\"one\"><p value=\"v1\"/></x:g>"
      "<g name=\"two\"/><e>text</e><n> 42 </n><!-- c1 --><!--c2--></root>");
  ASSERT_TRUE(d) << d.error().What();
  struct Case {
    const char* path;
    std::optional<std::string> want;
  } cases[] = {
      {"root.-a", "1"},
      {"root.g.-name", "one"},       // a list is entered at its first element; prefixes are dropped
      {"root.g.p.-value", "v1"},
      {"root.e", "text"},
      {"root.n", "42"},
      {"root.g", std::nullopt},      // an element with children has no text
      {"root.missing.-a", std::nullopt},
      {"root.-a.deeper", std::nullopt},
  };
  // Comparing optionals tells a missing value from an empty text: nullopt is expected where the
  // path leads nowhere, not "".
  for (const auto& c : cases) EXPECT_EQ(d->Text(c.path), c.want) << c.path;
  // The element holds " 42 " with blanks around it, and both Text and Int see the trimmed number.
  EXPECT_EQ(d->Int("root.n"), 42);
  EXPECT_EQ(d->Int("root.e"), std::nullopt);
  // Here the repeated name is the last part of the path, so both g elements come back; in the
  // middle of a path only the first would be entered.
  auto groups = d->List("root.g");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1].Text("-name"), "two");
  // The comments are joined with nothing between them and keep their own blanks: " c1 " followed
  // by "c2" gives " c1 c2".
  EXPECT_EQ(d->RootComments(), " c1 c2");
}

TEST(Document, DeclaredCharsetsBecomeUTF8) {
  struct Case {
    std::string xml;
    std::optional<std::string> want;  // text of root.-v; none: load fails
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><root v=\"caf\xE9\"/>", "caf\xC3\xA9"},
      // The Encoding standard reads ISO-8859-1 as windows-1252: 0x80 is the euro sign.
      {"<?xml version='1.0' encoding='latin1'?><root v=\"\x80\"/>", "\xE2\x82\xAC"},
      {"<?xml version=\"1.0\" encoding=\"iso-8859-2\"?><root v=\"\xB1\"/>", "\xC4\x85"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><root v=\"\xC3\xA9\"/>", "\xC3\xA9"},
      {"<?xml version=\"1.0\" encoding=\"no-such-set\"?><root v=\"x\"/>", std::nullopt},
      {"<?xml version=\"1.0\" encoding=\"shift_jis\"?><root v=\"\x82\"/>", std::nullopt},  // cut short
  };
  for (const auto& c : cases) {
    auto d = Document::LoadXML(c.xml);
    // A character set that is unknown, or bytes cut short within it, must fail the whole load, not
    // yield a damaged attribute.
    if (!c.want) {
      EXPECT_FALSE(d) << c.xml;
      continue;
    }
    ASSERT_TRUE(d) << c.xml << ": " << d.error().What();
    EXPECT_EQ(d->Text("root.-v"), c.want) << c.xml;
  }
}

TEST(Document, JSONPathsAndRefusals) {
  auto d = Document::LoadJSON(R"({"data":{"optics":[{"id":"0","max":2.5,"ok":true},{"id":"1"}],"n":3}})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Text("data.optics.id"), "0");
  EXPECT_EQ(d->Text("data.optics.max"), "2.5");
  EXPECT_EQ(d->Text("data.optics.ok"), "true");
  EXPECT_EQ(d->Int("data.n"), 3);
  EXPECT_EQ(d->List("data.optics").size(), 2u);

  // The 200 nested arrays are well-formed JSON, so that row is refused for its depth alone, while
  // "{" and "OK" are refused as syntax.
  for (std::string bad : {std::string("{"), std::string("OK"), std::string(200, '[') + std::string(200, ']')}) {
    EXPECT_FALSE(Document::LoadJSON(bad)) << bad.substr(0, 10);
  }
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<a>";
  EXPECT_FALSE(Document::LoadXML(deep + "x"));
  EXPECT_FALSE(Document::LoadXML("no xml at all"));
}

TEST(CameraErrors, InsideSuccessfulAnswers) {
  struct Case {
    const char* text;
    const char* want;  // "" for no error
  } cases[] = {
      {"# Error: Error -1 getting param in group 'root.X'\n",
       "error returned from camera: # Error: Error -1 getting param in group 'root.X'\n"},
      {"<?xml version=\"1.0\"?><root><!-- # Error: bad group --></root>",
       "xml error returned from camera:  # Error: bad group "},
      {"<root><!--# Error: no space first--></root>", ""},
      {"<root><child><!-- # Error: not at the root --></child></root>", ""},
      {"root.Brand.Brand=AXIS\n", ""},
      {" # Error: a leading blank is no error\n", ""},
  };
  // An answer without a camera error gives a nil error, whose What() is expected to be the empty
  // text.
  for (const auto& c : cases) EXPECT_EQ(errorFromResponse(c.text).What(), c.want) << c.text;
}

}  // namespace
}  // namespace vexo::axis_capabilities
