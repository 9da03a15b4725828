#include "src/interface/capabilities/capabilities.h"

#include <gtest/gtest.h>

#include "lib/platform/gojson/gojson.h"

namespace vexo::capabilities {
namespace {

TEST(CapabilityDocument, EmptyFieldsAreLeftOutAndNullsKept) {
  EXPECT_EQ(gojson::Marshal(ToJSON(Capability{})), R"({"readonly":false})");
  EXPECT_EQ(gojson::Marshal(ToJSON(DeviceCapabilityRequest{})), "{}");
  EXPECT_EQ(gojson::Marshal(ToJSON(Channel{"I0", "", "video", true, {}})),
            R"({"name":"I0","type":"video","enabled":true,"capabilities":null})");

  DeviceCapabilityRequest d;
  d.Device["device_recording_retention"] = {false, "", "30", TypeIntRange, ToJSON(IntRangeAllowedValues{1, 365})};
  Channel ch{"I1", "dms-1", "video", true, {}};
  ch.Capabilities["resolution"] = {false, "1280x720", "1920x1080", TypeStringList,
                                   ToJSON(StringListAllowedValues{{"1920x1080", "1280x720"}})};
  ch.Capabilities["gain"] = {true, "", "", TypeDoubleRange, ToJSON(DoubleRangeAllowedValues{0.5, 2})};
  d.Channels.push_back(ch);
  const std::string text = gojson::Marshal(ToJSON(d));
  EXPECT_EQ(text,
            R"({"device":{"device_recording_retention":{"readonly":false,"current_value":"30","type":"intRange",)"
            R"("allowed_values":{"min_value":1,"max_value":365}}},"channels":[{"name":"I1","id":"dms-1","type":"video",)"
            R"("enabled":true,"capabilities":{"gain":{"readonly":true,"type":"doubleRange","allowed_values":)"
            R"({"min_value":0.5,"max_value":2}},"resolution":{"readonly":false,"set_value":"1280x720",)"
            R"("current_value":"1920x1080","type":"stringList","allowed_values":{"values":["1920x1080","1280x720"]}}}}]})");
  auto back = FromJSON(nlohmann::ordered_json::parse(text));
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(*back, d);
}

TEST(CapabilityDocument, WrongTypesAreErrors) {
  for (const char* text : {R"({"device":[]})", R"({"channels":[{"enabled":"yes"}]})",
                           R"({"device":{"k":{"readonly":1}}})", R"({"channels":{}})"}) {
    EXPECT_FALSE(FromJSON(nlohmann::ordered_json::parse(text))) << text;
  }
}

}  // namespace
}  // namespace vexo::capabilities
