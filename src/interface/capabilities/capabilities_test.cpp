/*
 * Pins the exact JSON text of the capability document, since the omitted fields, nulls, key order
 * and escapes are all part of what is checked. Documents are built in memory, turned to JSON and
 * marshalled to text, then compared as whole strings. One test also parses its text back and
 * expects an equal document, and another feeds wrongly typed input and compares the full error
 * text.
 */
#include "src/interface/capabilities/capabilities.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/platform/gojson/gojson.h"

namespace vexo::capabilities {
namespace {

// Three cases of emptiness differ: a capability still writes readonly, a document shrinks to {},
// and a channel writes its empty capabilities as null while its empty id disappears.
TEST(CapabilityDocument, EmptyFieldsAreLeftOutAndNullsKept) {
  EXPECT_EQ(gojson::Marshal(ToJSON(Capability{})), R"({"readonly":false})");
  EXPECT_EQ(gojson::Marshal(ToJSON(DeviceCapabilityRequest{})), "{}");
  EXPECT_EQ(gojson::Marshal(ToJSON(Channel{"I0", "", "video", true, {}})),
            R"({"name":"I0","type":"video","enabled":true,"capabilities":null})");

  DeviceCapabilityRequest d;
  // The braces fill the fields in declaration order: read-only flag, set value, current value,
  // type, allowed values. The empty set value is therefore missing from the text below.
  d.Device["device_recording_retention"] = {false, "", "30", TypeIntRange, ToJSON(IntRangeAllowedValues{1, 365})};
  Channel ch{"I1", "dms-1", "video", true, {}};
  ch.Capabilities["resolution"] = {false, "1280x720", "1920x1080", TypeStringList,
                                   ToJSON(StringListAllowedValues{{"1920x1080", "1280x720"}})};
  // Added after "resolution" but expected before it, because the map sorts its keys.
  ch.Capabilities["gain"] = {true, "", "", TypeDoubleRange, ToJSON(DoubleRangeAllowedValues{0.5, 2})};
  d.Channels.push_back(ch);
  const std::string text = gojson::Marshal(ToJSON(d));
  EXPECT_EQ(text,
            R"({"device":{"device_recording_retention":{"readonly":false,"current_value":"30","type":"intRange",)"
            R"("allowed_values":{"min_value":1,"max_value":365}}},"channels":[{"name":"I1","id":"dms-1","type":"video",)"
            R"("enabled":true,"capabilities":{"gain":{"readonly":true,"type":"doubleRange","allowed_values":)"
            R"({"min_value":0.5,"max_value":2}},"resolution":{"readonly":false,"set_value":"1280x720",)"
            R"("current_value":"1920x1080","type":"stringList","allowed_values":{"values":["1920x1080","1280x720"]}}}}]})");
  // The upper bound 2.0 is written as 2 and parses back as an integer. JSON numbers compare by
  // value across their number types, so the documents are still equal.
  auto back = FromJSON(nlohmann::ordered_json::parse(text));
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(*back, d);
}

TEST(CapabilityDocument, WrongTypesAreErrors) {
  // Each input has one wrong type, and the text tells how deep the reader was. A bad field is
  // named with its struct, as in Capability.readonly, while a map entry that is no object, such as
  // "k":"30", is reported as a plain value without its key. The 7 after a good channel shows that
  // one bad element fails the whole document.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"device":[]})",
       "json: cannot unmarshal array into Go struct field DeviceCapabilityRequest.device of type "
       "map[string]capabilities.Capability"},
      {R"({"channels":[{"enabled":"yes"}]})",
       "json: cannot unmarshal string into Go struct field Channel.enabled of type bool"},
      {R"({"channels":[{"name":"I0"},7]})",
       "json: cannot unmarshal number into Go struct field DeviceCapabilityRequest.channels of type capabilities.Channel"},
      {R"({"device":{"k":{"readonly":1}}})",
       "json: cannot unmarshal number into Go struct field Capability.readonly of type bool"},
      {R"({"device":{"k":{"set_value":30}}})",
       "json: cannot unmarshal number into Go struct field Capability.set_value of type string"},
      {R"({"device":{"k":"30"}})", "json: cannot unmarshal string into Go value of type capabilities.Capability"},
      {R"({"channels":{}})",
       "json: cannot unmarshal object into Go struct field DeviceCapabilityRequest.channels of type "
       "[]capabilities.Channel"},
      {R"([])", "json: cannot unmarshal array into Go value of type capabilities.DeviceCapabilityRequest"},
  };
  for (const auto& [text, err] : cases) {
    auto r = FromJSON(nlohmann::ordered_json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().What(), err) << text;
  }
}

}  // namespace
}  // namespace vexo::capabilities

// ---- golden texts of the omit rules and the warning's text ----

namespace vexo::capabilities {
namespace {

TEST(CapabilityDocument, GoldenOmitRules) {
  struct Case {
    const char* name;
    DeviceCapabilityRequest doc;
    const char* json;
  };
  Capability full{true, "a&b", "<c>", TypeStringList, ToJSON(StringListAllowedValues{{"a&b", "<c>"}})};
  // Allowed values that hold an empty list are still written, as {"values":null}; a null allowed
  // value, as in nullAllowed, leaves out the whole field.
  Capability emptyList{false, "", "", TypeStringList, ToJSON(StringListAllowedValues{})};
  // Stands for a value in a shape of the sender's own, which must come out with its nested array
  // and mixed element types intact.
  Capability cloudValue{false, "5", "", "", nlohmann::ordered_json::parse(R"({"anything":[1,2.5,"x"]})")};
  Capability nullAllowed{false, "", "1", "", nullptr};
  // The third part of each document is affectedChannels. One case fills it with "I1" to show that
  // it leaves no trace in the text. The ranges case uses 9000000000, which does not fit in 32
  // bits, and 1e21, which is expected in exponent form as 1e+21.
  const Case cases[] = {
      {"empty document", {}, "{}"},
      {"device only", {{{"b", {}}, {"a", nullAllowed}}, {}, {}}, R"({"device":{"a":{"readonly":false,"current_value":"1"},"b":{"readonly":false}}})"},
      {"channels only, no id, no capabilities",
       {{}, {Channel{"I0", "", "", false, {}}}, {}},
       R"({"channels":[{"name":"I0","type":"","enabled":false,"capabilities":null}]})"},
      {"channel with id and every field",
       {{}, {Channel{"I1", "dms-9", "video", true, {{"z", full}, {"y", emptyList}, {"x", cloudValue}}}}, {"I1"}},
       R"({"channels":[{"name":"I1","id":"dms-9","type":"video","enabled":true,"capabilities":{)"
       R"("x":{"readonly":false,"set_value":"5","allowed_values":{"anything":[1,2.5,"x"]}},)"
       R"("y":{"readonly":false,"type":"stringList","allowed_values":{"values":null}},)"
       R"("z":{"readonly":true,"set_value":"a\u0026b","current_value":"\u003cc\u003e","type":"stringList",)"
       R"("allowed_values":{"values":["a\u0026b","\u003cc\u003e"]}}}}]})"},
      {"ranges",
       {{{"i", {false, "", "3", TypeIntRange, ToJSON(IntRangeAllowedValues{-5, 9000000000})}},
         {"d", {false, "", "0.25", TypeDoubleRange, ToJSON(DoubleRangeAllowedValues{-1.5, 1e21})}}},
        {},
        {}},
       R"({"device":{"d":{"readonly":false,"current_value":"0.25","type":"doubleRange","allowed_values":)"
       R"({"min_value":-1.5,"max_value":1e+21}},"i":{"readonly":false,"current_value":"3","type":"intRange",)"
       R"("allowed_values":{"min_value":-5,"max_value":9000000000}}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gojson::Marshal(ToJSON(c.doc)), c.json) << c.name;
  }
}

// Without warnings the text is {} and not null, and a warning's name becomes the key with its
// message as the value.
TEST(UserWarnings, GoldenText) {
  EXPECT_EQ(gojson::Marshal(ToJSON(UserWarnings{})), "{}");
  EXPECT_EQ(gojson::Marshal(ToJSON(UserWarnings{{RetentionSpaceExceeded, "retention space exceeded. total size 1, retention: 2"}})),
            R"({"retention_space_exceeded":"retention space exceeded. total size 1, retention: 2"})");
}

}  // namespace
}  // namespace vexo::capabilities
