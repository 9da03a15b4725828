/*
 * Tests the prefix-blind lookups and the density limits that guard parsing. The lookup test reads
 * a small SOAP document through chained Child and Attr calls. The density tests compare
 * CheckDensity's count with the tree pugixml really builds, then cover the byte-counting fallback,
 * the default limits, and loads that are refused. Limits are written as {nodes, attributes}
 * throughout.
 */
#include "lib/platform/xml/xml.h"

#include <gtest/gtest.h>

namespace vexo::xml {
namespace {

TEST(XML, LookupsGoByLocalNameWhateverThePrefix) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(R"(<SOAP-ENV:Envelope xmlns:xsi="urn:x"><SOAP-ENV:Body>text<!-- c -->)"
                              R"(<aa:Item aa:id="7" name="n"/><Item id="8"/></SOAP-ENV:Body></SOAP-ENV:Envelope>)"));
  const pugi::xml_node root = doc.document_element();
  EXPECT_EQ(LocalName(root.name()), "Envelope");
  EXPECT_EQ(LocalName("plain"), "plain");
  EXPECT_EQ(LocalName(""), "");
  // Body opens with a text node, which Child passes over; of the two Items the prefixed one comes
  // first, so its id 7 is found rather than 8.
  const pugi::xml_node item = Child(Child(root, "Body"), "Item");
  ASSERT_TRUE(item);
  EXPECT_EQ(Attr(item, "id"), "7") << "the first match wins";
  EXPECT_EQ(Attr(item, "name"), "n");
  EXPECT_EQ(Attr(item, "missing"), "");
  EXPECT_EQ(Attr(root, "xsi"), "urn:x");
  // A missing step gives an empty node, and lookups on it stay empty.
  EXPECT_FALSE(Child(Child(root, "Header"), "Item"));
  EXPECT_EQ(Attr(Child(root, "Header"), "id"), "");
}

}  // namespace
}  // namespace vexo::xml

namespace vexo::xml {
namespace {

// The nodes (of every kind) and attributes the parser builds for text.
std::pair<size_t, size_t> Built(const std::string& text) {
  // Parses with pugixml's default options, the same ones CheckDensity assumes by default, so both
  // sides drop comments and processing instructions. The walk starts below the document node,
  // which is therefore not counted.
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(text.c_str())) << text;
  size_t nodes = 0, attributes = 0;
  struct Walker : pugi::xml_tree_walker {
    size_t* n;
    size_t* a;
    bool for_each(pugi::xml_node& node) override {
      ++*n;
      for (auto at = node.first_attribute(); at; at = at.next_attribute()) ++*a;
      return true;
    }
  } w;
  w.n = &nodes;
  w.a = &attributes;
  doc.traverse(w);
  return {nodes, attributes};
}

TEST(Density, CountsWhatTheParserBuildsAndNoMore) {
  const std::string docs[] = {
      "<r/>",
      "<r a=\"1\" b='2'><c d=\"3\"/></r>",
      "<r>x<a/>y<a/>z</r>",
      "<r>\n  <a/>\n  <a/>\n</r>\n",                         // white space between elements is no node
      "<?xml version=\"1.0\"?><r a=\"x=y&lt;\" b='<a/>'/>",  // '=' and '<' inside values are text
      "<r><!-- <a/> b=\"c\" --><![CDATA[<a/>=]]><?pi <a/> x=y?></r>",
      "<r>a &gt; b<s>1 > 0</s></r>",
  };
  // The exact size must pass and one less must fail, which pins the count from both sides.
  // "<r>x<a/>y<a/>z</r>" gives 6 nodes: three elements and three text runs.
  for (const auto& text : docs) {
    auto [nodes, attributes] = Built(text);
    EXPECT_TRUE(CheckDensity(text, {nodes, attributes})) << text;
    auto n = CheckDensity(text, {nodes - 1, attributes});
    ASSERT_FALSE(n) << text;
    EXPECT_EQ(n.error().What(), "camera document too dense: more than " + std::to_string(nodes - 1) + " nodes");
    // With no attributes, the unsigned attributes - 1 would wrap to the largest size_t and nothing
    // would be refused.
    if (attributes > 0) {
      auto a = CheckDensity(text, {nodes, attributes - 1});
      ASSERT_FALSE(a) << text;
      EXPECT_EQ(a.error().What(),
                "camera document too dense: more than " + std::to_string(attributes - 1) + " attributes");
    }
  }
}

TEST(Density, WhatTheWalkDoesNotFollowIsCountedByItsBytes) {
  struct Case {
    std::string text;
    Limits enough;  // the least that passes
  } cases[] = {
      // A declaration's inside may hide markup from a walk: two nodes per '<'
      // and one attribute per '=' (5 nodes for this one).
      {"<!DOCTYPE r [<!ENTITY e \"<!--\">]><r a=\"1\"/>", {9, 1}},
      // UTF-16 text (byte 0 between the characters).
      {std::string("<\0r\0 \0a\0=\0\"\0\"\0/\0>\0", 18), {3, 1}},
  };
  // The DOCTYPE text has four '<', so 2 * 4 + 1 = 9 nodes; the UTF-16 text has one, so 3.
  for (const auto& c : cases) {
    EXPECT_TRUE(CheckDensity(c.text, c.enough)) << c.text;
    EXPECT_FALSE(CheckDensity(c.text, {c.enough.nodes - 1, c.enough.attributes})) << c.text;
    EXPECT_FALSE(CheckDensity(c.text, {c.enough.nodes, c.enough.attributes - 1})) << c.text;
  }
}

TEST(Density, TheDefaultsTakeABigAnswerAndRefuseADenseOne) {
  std::string big = "<parameterDefinitions>";
  // Three elements and three attributes a turn: 90001 nodes with the root and 90000 attributes,
  // both within the defaults.
  for (int i = 0; i < 30000; ++i) {
    big += "<parameter name=\"P" + std::to_string(i) + "\" value=\"v\" securityLevel=\"7744\"><type><string/></type>"
           "</parameter>\n";
  }
  big += "</parameterDefinitions>";
  EXPECT_TRUE(CheckDensity(big));
  std::string elements = "<r>";
  // With <r> this makes 100001 nodes, one over the limit.
  for (int i = 0; i < 100000; ++i) elements += "<a/>";
  EXPECT_EQ(CheckDensity(elements + "</r>").error().What(), "camera document too dense: more than 100000 nodes");
  std::string attributes = "<r";
  for (int i = 0; i < 150001; ++i) attributes += " a" + std::to_string(i) + "=\"\"";
  EXPECT_EQ(CheckDensity(attributes + "/>").error().What(),
            "camera document too dense: more than 150000 attributes");
}

TEST(Density, ARefusedLoadLeavesTheDocumentEmpty) {
  pugi::xml_document doc;
  auto ok = Load(doc, "<r><a/></r>");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  EXPECT_TRUE(Child(doc.document_element(), "a"));

  // Three elements against a limit of two. The tree from the load above must be gone too, since
  // Load resets doc before it checks.
  auto refused = Load(doc, "<r><a/><a/></r>", pugi::parse_default, pugi::encoding_auto, {2, 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "camera document too dense: more than 2 nodes");
  EXPECT_FALSE(doc.first_child());

  std::string text = "<r a=\"1\"/>";
  ASSERT_TRUE(LoadInPlace(doc, text));
  EXPECT_EQ(Attr(doc.document_element(), "a"), "1");
  std::string dense = "<r a=\"1\" b=\"2\"/>";
  // Two attributes against a limit of one. The check runs before the in-place parser, which writes
  // into its buffer, so the text stays intact.
  EXPECT_FALSE(LoadInPlace(doc, dense, pugi::parse_default, pugi::encoding_auto, {10, 1}));
  EXPECT_FALSE(doc.first_child());
  EXPECT_EQ(dense, "<r a=\"1\" b=\"2\"/>") << "a refused text is left as it was";
}

}  // namespace
}  // namespace vexo::xml
