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
