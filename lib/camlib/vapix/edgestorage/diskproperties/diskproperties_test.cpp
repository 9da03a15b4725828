/*
 * Decodes short XML answers and checks the resulting fields and GetError for a success, an error
 * with prefixed names, and an empty error element.
 */
#include "lib/camlib/vapix/edgestorage/diskproperties/diskproperties.h"

#include <gtest/gtest.h>

namespace vexo::diskproperties {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function that returns void; after a failed step
// the caller still gets a response, possibly an empty one. The response owns its strings, so it
// may outlive doc.
GeneralResponse Decode(const char* xml) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(xml));
  GeneralResponse r;
  EXPECT_TRUE(DecodeGeneralResponse(doc.document_element(), &r));
  return r;
}

TEST(DiskProperties, SuccessAnswerHasNoError) {
  GeneralResponse r = Decode(
      R"(<?xml version="1.0"?>
<DiskPropertiesResponse xmlns="urn:test:disk" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
    xsi:schemaLocation="urn:test:disk disk.xsd" SchemaVersion="1.0">
  <Success><GeneralSuccess>done</GeneralSuccess></Success>
</DiskPropertiesResponse>)");
  EXPECT_EQ(r.XMLName.Local, "DiskPropertiesResponse");
  // The root has no prefix, so its namespace comes from the plain xmlns declaration.
  EXPECT_EQ(r.XMLName.Space, "urn:test:disk");
  EXPECT_EQ(r.Xmlns, "urn:test:disk");
  EXPECT_EQ(r.Xsi, "http://www.w3.org/2001/XMLSchema-instance");
  EXPECT_EQ(r.SchemaLocation, "urn:test:disk disk.xsd");
  EXPECT_EQ(r.SchemaVersion, "1.0");
  EXPECT_EQ(r.Success.GeneralSuccess, "done");
  EXPECT_FALSE(r.GetError().has_value());
}

TEST(DiskProperties, ErrorAnswerNamesRootCodeAndDescription) {
  GeneralResponse r = Decode(
      R"(<p:Answer xmlns:p="urn:test:p"><p:Error><p:GeneralError>
  <p:ErrorCode>20</p:ErrorCode><p:ErrorDescription>Disk is busy</p:ErrorDescription>
</p:GeneralError></p:Error></p:Answer>)");
  // Here the namespace can come only from xmlns:p, since the answer has no default one.
  EXPECT_EQ(r.XMLName.Space, "urn:test:p");
  auto e = r.GetError();
  ASSERT_TRUE(e.has_value());
  // The prefix is dropped: the name is "Answer", not "p:Answer".
  EXPECT_EQ(e->Name, "Answer");
  EXPECT_EQ(e->Code, "20");
  EXPECT_EQ(e->Description, "Disk is busy");
}

TEST(DiskProperties, EmptyErrorElementStillCountsAsError) {
  GeneralResponse r = Decode("<R><Error/></R>");
  auto e = r.GetError();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Name, "R");
  EXPECT_EQ(e->Code, "");
}

}  // namespace
}  // namespace vexo::diskproperties
