#include "src/application/onboarding/global_registry.h"

#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/httplib/network/json_decode.h"
#include "src/infrastructure/config/config.h"
#include "src/infrastructure/endpoints/endpoints.h"
#include "src/infrastructure/persistent/identity/key_handler.h"
#include "tests/fakes/cloud_double.h"
#include "tests/fakes/cloud_registry.h"
#include "tests/support/temp_dir.h"

namespace vexo::onboarding {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(GlobalRegistrationRequest, EveryRequestCarriesATokenOfTheDeviceKey) {
  support::TempDir tmp("vexo-registry");
  const std::string flash = tmp.path();
  fakes::CloudDouble cloud;
  ASSERT_TRUE(cloud.Start());
  fakes::RegistryDouble registry(cloud);
  ::setenv("SSL_CERT_FILE", cloud.CAFile().c_str(), 1);
  RegistryOptions opts = RegistryOptions::FromConfig(config::Defaults());
  opts.GlobalRegistrationURL = cloud.URL();
  opts.FlashLocation = flash;

  // The identity's device id: empty until the registration gives one.
  std::string deviceID;
  auto r = GlobalRegistrationRequest(opts, [&deviceID] { return deviceID; });
  ASSERT_TRUE(r) << r.error().What();
  nlohmann::json urls;
  // The first request creates the device key; the registry does not know it yet.
  auto reply = (*r)->Request(Context::Background(), "GET", (*r)->URL({std::string(endpoints::kCloudConfig)}),
                             std::nullopt, devicerequester::Target::JSON(&urls));
  EXPECT_EQ(reply.Status, 401);
  EXPECT_TRUE(std::filesystem::exists(flash + "/registration/pk.pem"));

  auto keys = persistent_identity::CreateKeyHandler(flash + "/registration", "pk.pem", "");
  ASSERT_TRUE(keys);
  ASSERT_TRUE((*keys)->Load());
  ASSERT_TRUE(registry.SetRegisteredKey(*(*keys)->PublicPem()));
  deviceID = "dev-0001";
  reply = (*r)->Request(Context::Background(), "GET", (*r)->URL({std::string(endpoints::kCloudConfig)}), std::nullopt,
                        devicerequester::Target::JSON(&urls));
  ASSERT_FALSE(reply.Err) << reply.Err.What();
  EXPECT_EQ(urls["gateway_api"], "gw.example.test");
  ASSERT_EQ(registry.Tokens().size(), 1u);
  EXPECT_EQ(registry.Tokens()[0].sub, "dev-0001");
  ASSERT_EQ(registry.TokenErrors().size(), 1u);
  EXPECT_THAT(registry.TokenErrors()[0], HasSubstr("no key registered"));
  ::unsetenv("SSL_CERT_FILE");
}

TEST(GlobalRegistrationRequest, SettingsThatDoNotMakeARequester) {
  RegistryOptions opts = RegistryOptions::FromConfig(config::Defaults());
  opts.GlobalRegistrationURL = "https://registry.example/%zz";
  auto bad_url = GlobalRegistrationRequest(opts, nullptr);
  ASSERT_FALSE(bad_url);
  EXPECT_THAT(bad_url.error().What(), StartsWith("could not parse GLOBAL_REGISTRATION_URL as URL. got: "));

  opts.GlobalRegistrationURL = "https://registry.example";
  opts.PrivateKeyFilename = "";
  auto no_key = GlobalRegistrationRequest(opts, nullptr);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().What(), "error creating Keyhandler: localRegistrationPath(" + opts.FlashLocation +
                                       "/registration) and privateKeyFile() cannot be empty");
}

}  // namespace
}  // namespace vexo::onboarding
