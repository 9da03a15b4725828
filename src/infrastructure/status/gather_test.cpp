// The network section against the camera double's network settings and NTP APIs.
#include "src/infrastructure/status/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/rigs/camera_rig.h"
#include "tests/fakes/camera_network.h"

namespace vexo::status {
namespace {

// Runs GetNetworkInfo through a real requester against a started camera double, so request,
// decoding and field mapping are tested together.
class NetworkInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starting comes first because the requester is built from the URL of the running double.
    ASSERT_TRUE(cam_.Start());
    req_ = rigs::CameraRequester(cam_.URL(), {.user = rigs::kRigUser, .password = rigs::kRigPassword});
  }
  fakes::CameraDouble cam_;
  // Takes cam_ as an argument, so it must be declared after it: members are constructed in order
  // of declaration and destroyed in reverse.
  fakes::CameraNetwork net_{cam_, fakes::CameraDouble::Access::Open};
  std::shared_ptr<requester::Requester> req_;
};

TEST_F(NetworkInfoTest, ReadsTheGlobalAddressOfTheFirstDeviceAndTheResolver) {
  fakes::NetworkState s = net_.State();
  // A link-scoped address sits between two global ones, so the result shows both that scope is
  // checked and that the last match wins.
  s.addresses = {{"192.168.0.90", 24, "global"}, {"169.254.1.2", 16, "link"}, {"10.1.2.3", 20, "global"}};
  s.dhcpNameServers = {"1.1.1.1", "9.9.9.9", "8.8.8.8"};
  s.defaultRouter = "10.1.0.1";
  // With a device present, a disabled one must read "FALSE" and not stay empty.
  s.ipv4Enabled = false;
  net_.SetState(s);
  auto [n, err] = GetNetworkInfo(Context::Background(), *req_);
  ASSERT_FALSE(err) << err.What();
  EXPECT_EQ(n.Enabled, "FALSE");
  EXPECT_EQ(n.IPAddress, "10.1.2.3");  // the last global one
  // A prefix of 20 leaves 4 mask bits in the third byte: 255.255.240.0.
  EXPECT_EQ(n.SubnetMask, "255.255.240.0");
  EXPECT_EQ(n.DefaultRouter, "10.1.0.1");
  EXPECT_EQ(n.PrimaryDNS, "1.1.1.1");
  EXPECT_EQ(n.FallbackDNS, "9.9.9.9");
}

// Each case breaks one level of the answer and expects the error to name the full path to it, in
// the wording of Go's JSON decoder.
TEST_F(NetworkInfoTest, AnAnswerOfTheWrongShapeLeavesTheSectionEmpty) {
  struct Case {
    const char* answer;
    const char* err;  // the decoding failure
  };
  const Case cases[] = {
      {R"({"data":{"devices":[{"IPv4":{"addresses":[{"prefixLength":"24"}]}}]}})",
       "json: cannot unmarshal string into Go struct field NetSettingsResponse.data.devices.IPv4.addresses.prefixLength "
       "of type int"},
      {R"({"data":{"devices":[{"IPv4":{"addresses":[7]}}]}})",
       "json: cannot unmarshal number into Go struct field NetSettingsResponse.data.devices.IPv4.addresses of type "
       "status.NetSettingsAddress"},
      {R"({"data":{"devices":{"IPv4":{}}}})",
       "json: cannot unmarshal object into Go struct field NetSettingsResponse.data.devices of type "
       "[]status.NetSettingsDevice"},
      {R"({"data":{"devices":[{"IPv4":{"enabled":"yes"}}]}})",
       "json: cannot unmarshal string into Go struct field NetSettingsResponse.data.devices.IPv4.enabled of type bool"},
      {R"({"data":{"system":{"resolver":{"nameServers":"1.1.1.1"}}}})",
       "json: cannot unmarshal string into Go struct field NetSettingsResponse.data.system.resolver.nameServers of type "
       "[]string"},
      {R"({"data":[]})",
       "json: cannot unmarshal array into Go struct field NetSettingsResponse.data of type status.NetSettingsData"},
  };
  for (const auto& c : cases) {
    net_.SetAnswer("getNetworkInfo", fakes::Answer::Json(c.answer));
    auto [n, err] = GetNetworkInfo(Context::Background(), *req_);
    ASSERT_TRUE(err) << c.answer;
    // Code=200 shows that the request itself succeeded and only the decoding failed. A substring
    // is matched because the error is joined and may hold other parts.
    EXPECT_THAT(err.What(), ::testing::HasSubstr(std::string("failed to get network info via Vapix API [Code=200]: "
                                                             "decoding json response payload failed: ") +
                                                 c.err))
        << c.answer;
    // No value from a rejected answer may reach the section.
    EXPECT_EQ(n.IPAddress, "") << c.answer;
    EXPECT_EQ(n.PrimaryDNS, "") << c.answer;
  }
  // A null device or address is an empty one.
  net_.SetAnswer("getNetworkInfo",
                 fakes::Answer::Json(R"({"data":{"devices":[{"IPv4":{"addresses":[null,{"address":"10.0.0.9",)"
                                     R"("prefixLength":8,"scope":"global"}]}}]}})"));
  // The null entry before the real one must neither fail the decoding nor stop the entry after it
  // from being read. A prefix of 8 gives 255.0.0.0.
  auto [n, err] = GetNetworkInfo(Context::Background(), *req_);
  ASSERT_FALSE(err) << err.What();
  EXPECT_EQ(n.IPAddress, "10.0.0.9");
  EXPECT_EQ(n.SubnetMask, "255.0.0.0");
}

}  // namespace
}  // namespace vexo::status
