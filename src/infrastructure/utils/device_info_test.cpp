/*
 * Tests how the device information is fetched, chosen and converted, against a fake camera. The
 * fixture starts the camera with one Digest user and builds two requesters, with and without
 * credentials; the tests then set what the one route answers. Both calls post to the same path, so
 * the request body tells them apart, in the scripted handler as in the log. The last test needs no
 * camera and checks the version rule alone.
 */
#include "src/infrastructure/utils/device_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/platform/gojson/gojson.h"
#include "src/infrastructure/requester/requester.h"
#include "tests/fakes/camera_double.h"
#include "tests/support/rigs/camera_requester.h"

namespace vexo::utils {
namespace {

using ::testing::StartsWith;

constexpr const char* kUser = "root";
constexpr const char* kPassword = "s3cret";

// Builds a complete answer in which only model and version vary; passing empty text for either
// makes it incomplete for the code under test while it stays valid JSON.
std::string Answer(const std::string& model, const std::string& version) {
  return R"({"apiVersion":"1.3","data":{"propertyList":{"ProdNbr":")" + model + R"(","Version":")" + version +
         R"(","ProdType":"Bullet Camera","Architecture":"aarch64","Soc":"Axis Artpec-8","ProdShortName":"AXIS P3265-LVE","SerialNumber":"B8A44F000001"}}})";
}

class DeviceInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cam_.Start());
    cam_.AddDigestUser(kUser, kPassword);
    device_ = rigs::CameraRequester(cam_.URL(), {.user = kUser, .password = kPassword});
    no_auth_ = rigs::CameraRequester(cam_.URL());
  }

  // The authenticated call answers `auth`, the open one `open` (by request body).
  void Script(fakes::Answer auth, fakes::Answer open) {
    // One handler serves both calls, choosing by the word "Unrestricted", which only the body of
    // the call without credentials contains.
    cam_.On("POST", "axis-cgi/basicdeviceinfo.cgi",
            [auth, open](http::ResponseWriter& w, http::Request& req) {
              fakes::WriteAnswer(w, req.body.find("Unrestricted") == std::string::npos ? auth : open);
            },
            fakes::CameraDouble::Access::Open);
  }
  // Request bodies in log order, including those of any extra exchange made for authentication.
  std::vector<std::string> Bodies() {
    std::vector<std::string> out;
    for (const auto& r : cam_.Log().Find("POST", "/axis-cgi/basicdeviceinfo.cgi")) out.push_back(r.body);
    return out;
  }

  fakes::CameraDouble cam_;
  std::shared_ptr<requester::Requester> device_;
  std::shared_ptr<requester::Requester> no_auth_;
};

// The route is registered without open access, so the call has to pass the Digest exchange before
// it gets the answer.
TEST_F(DeviceInfoTest, AuthenticatedAnswerIsUsedWhenComplete) {
  cam_.On("POST", "axis-cgi/basicdeviceinfo.cgi", fakes::Answer::Json(Answer("P3265-LVE", "12.6.0")));
  auto info = GetBasicDeviceInformation(Context::Background(), device_.get(), no_auth_.get());
  ASSERT_TRUE(info) << info.error().What();
  EXPECT_EQ(info->GetDeviceModel(), "P3265-LVE");
  EXPECT_EQ(info->GetFirmwareVersion(), "12.6.0");
  EXPECT_EQ(info->GetProductType(), "Bullet Camera");
  EXPECT_EQ(info->GetArchitecture(), "aarch64");
  EXPECT_EQ(info->GetSystemOnChip(), "Axis Artpec-8");
  EXPECT_EQ(info->GetDeviceModelAndManufacturer(), "AXIS P3265-LVE");
  auto log = cam_.Log().Find("POST", "/axis-cgi/basicdeviceinfo.cgi");
  ASSERT_EQ(log.size(), 2u);  // Digest probe, then the request
  EXPECT_EQ(log[1].body, R"({"apiVersion":"1.3","method":"getAllProperties"})");
  EXPECT_EQ(log[1].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(log[1].auth_scheme, "digest");
  // Pins key order and the two kinds of empty field: HardwareID stays as empty text, while
  // SocSerialNumber is left out.
  EXPECT_EQ(gojson::Marshal(ToJSON(*info)),
            R"({"apiVersion":"1.3","data":{"propertyList":{"ProdNbr":"P3265-LVE","HardwareID":"","ProdFullName":"",)"
            R"("Version":"12.6.0","ProdType":"Bullet Camera","Brand":"","WebURL":"","ProdVariant":"",)"
            R"("SerialNumber":"B8A44F000001","ProdShortName":"AXIS P3265-LVE","BuildDate":"","Architecture":"aarch64",)"
            R"("Soc":"Axis Artpec-8"}}})");
}

TEST_F(DeviceInfoTest, FallsBackToTheUnrestrictedPropertiesWithoutCredentials) {
  // The authenticated answer decodes but has no model, so the fallback is caused by incompleteness
  // and not by an error.
  Script(fakes::Answer::Json(Answer("", "12.6.0")), fakes::Answer::Json(Answer("M3086-V", "11.11.73")));
  auto info = GetBasicDeviceInformation(Context::Background(), device_.get(), no_auth_.get());
  ASSERT_TRUE(info) << info.error().What();
  EXPECT_EQ(info->GetDeviceModel(), "M3086-V");
  // Contains, not equality, because the authenticated call posts to the same path and is in the
  // log too.
  EXPECT_THAT(Bodies(), ::testing::Contains(R"({"apiVersion":"1.3","method":"getAllUnrestrictedProperties"})"));
  // No device requester at all: straight to the open call.
  info = GetBasicDeviceInformation(Context::Background(), nullptr, no_auth_.get());
  ASSERT_TRUE(info);
}

TEST_F(DeviceInfoTest, BothFailing) {
  struct Case {
    std::string name;
    fakes::Answer auth, open;
    std::string want;
  };
  // In the first case both calls succeed and each answer lacks one required field, hence two nil
  // errors. In the second, one body is cut off and the other has a number where text belongs.
  const std::vector<Case> cases = {
      {"incomplete answers", fakes::Answer::Json(Answer("", "1")), fakes::Answer::Json(Answer("P", "")),
       "failed to get basic device information (auth err: <nil>, noAuth err: <nil>)"},
      {"bad bodies", fakes::Answer::Json("{\"data\":"), fakes::Answer::Json(R"({"data":{"propertyList":{"ProdNbr":5}}})"),
       "failed to get basic device information (auth err: failed to decode response body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.auth, c.open);
    auto info = GetBasicDeviceInformation(Context::Background(), device_.get(), no_auth_.get());
    ASSERT_FALSE(info);
    // Only the start is compared, which leaves the decoder's own wording free.
    EXPECT_THAT(info.error().What(), StartsWith(c.want));
  }
  // Wrong credentials: the 401 of the second exchange shows as its status.
  cam_.ClearRoutes();
  cam_.On("POST", "axis-cgi/basicdeviceinfo.cgi", fakes::Answer::Json(Answer("P3265-LVE", "12.6.0")));
  // The camera now expects another password than the one device_ was built with, while no_auth_
  // still sends none, so both end in 401.
  cam_.AddDigestUser(kUser, "rotated");
  auto denied = GetBasicDeviceInformation(Context::Background(), device_.get(), no_auth_.get());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().What(),
            "failed to get basic device information (auth err: failed to get device basic information: unexpected "
            "status code 401, noAuth err: failed to get device basic information: unexpected status code 401)");

  // Null requesters become ordinary errors, one for each try, and no request is sent.
  auto none = GetBasicDeviceInformation(Context::Background(), nullptr, nullptr);
  EXPECT_EQ(none.error().What(),
            "failed to get basic device information (auth err: requester is nil, noAuth err: requester is nil)");
}

// Covers the rule's edges: no information and an empty version count as 11, while "1.1.0" and a
// bare "11" do not.
TEST(IsOS11, ByFirmwareVersion) {
  EXPECT_TRUE(IsOS11(nullptr));
  for (auto [version, want] : {std::pair{"11.11.73", true}, std::pair{"", true}, std::pair{"12.6.0", false},
                               std::pair{"1.1.0", false}, std::pair{"11", false}}) {
    BasicDeviceInformation info;
    info.Data.propertyList.Version = version;
    EXPECT_EQ(IsOS11(&info), want) << version;
  }
}

}  // namespace
}  // namespace vexo::utils
