// A registry that answers values no device could use: each is an error of its
// step, nothing of it reaches the flash, and the same device goes on against a
// registry that answers normally.
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/platform/files/files.h"
#include "src/application/onboarding/coordinator.h"
#include "src/infrastructure/persistent/claims/gatherer.h"
#include "src/infrastructure/utils/device_id.h"
#include "tests/fakes/cloud_double.h"
#include "tests/fakes/cloud_registry.h"
#include "tests/support/temp_dir.h"

namespace vexo::onboarding {
namespace {

using ::testing::HasSubstr;

persistent_identity::InterfaceLister OnlyEthernet() {
  return [] {
    return errors::Result<std::vector<persistent_identity::NetInterface>>(
        std::vector<persistent_identity::NetInterface>{{"eth0", {0xac, 0xcc, 0x8e, 0x12, 0x34, 0x56}}});
  };
}

class HostileRegistry {
 public:
  explicit HostileRegistry(fakes::RegistryDouble::Options opts = {}) {
    EXPECT_TRUE(cloud_.Start());
    registry_ = std::make_unique<fakes::RegistryDouble>(cloud_, std::move(opts));
    ::setenv("SSL_CERT_FILE", cloud_.CAFile().c_str(), 1);
  }
  ~HostileRegistry() { ::unsetenv("SSL_CERT_FILE"); }

  std::shared_ptr<Coordinator> Make() {
    Coordinator::Options o = Coordinator::Options::FromConfig(config::Defaults());
    o.interfaces = OnlyEthernet();
    o.registry.GlobalRegistrationURL = cloud_.URL();
    o.registry.FlashLocation = tmp_.path();
    o.registry.CertificateDomain = "devices.example.test";
    // The identity's device id, as start-up reads it after a registration.
    o.DeviceID = [flash = tmp_.path()] { return utils::GetDeviceID(flash); };
    auto c = CreateOnboarding(std::move(o));
    EXPECT_TRUE(c) << c.error().What();
    return c ? *c : nullptr;
  }
  std::string Dir() const { return tmp_.path() + "/registration"; }
  // Every file of the registration folder but the device key.
  std::vector<std::string> Kept() const {
    std::vector<std::string> out;
    for (const char* f : {"registration.txt", "claims.json"}) {
      if (files::Exists(Dir() + "/" + f)) out.push_back(f);
    }
    return out;
  }

  support::TempDir tmp_{"vexo-hostile"};
  fakes::CloudDouble cloud_;
  std::unique_ptr<fakes::RegistryDouble> registry_;
};

std::string Padded(const std::string& id, size_t pad) {
  return nlohmann::json{{"id", id}, {"pad", std::string(pad, 'x')}}.dump();
}

TEST(HostileRegistryTest, BadDeviceIdsAreRefusedAndTheNextRegistrationWorks) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"64 KiB id", nlohmann::json{{"id", std::string(64 * 1024, 'a')}}.dump(), "invalid device id from the cloud: 65536 bytes"},
      {"8 KiB id", nlohmann::json{{"id", std::string(8 * 1024, 'a')}}.dump(), "invalid device id from the cloud: 8192 bytes"},
      {"path climb", nlohmann::json{{"id", "../../v1/other"}}.dump(), "invalid device id from the cloud: characters"},
      {"dot dot", nlohmann::json{{"id", ".."}}.dump(), "invalid device id from the cloud: a relative path name"},
      {"dot", nlohmann::json{{"id", "."}}.dump(), "invalid device id from the cloud: a relative path name"},
      {"slash", nlohmann::json{{"id", "a/b"}}.dump(), "invalid device id from the cloud: characters"},
      {"escaped", nlohmann::json{{"id", "a%2Fb"}}.dump(), "invalid device id from the cloud: characters"},
      {"line break", nlohmann::json{{"id", "dev\r\nX-Evil: 1"}}.dump(), "invalid device id from the cloud: characters"},
      // Read into memory only up to the cap: the answer itself is the error.
      {"2 MiB answer", Padded("dev-0001", 2 << 20), "http: response body too large"},
  };
  HostileRegistry cloud;
  auto c = cloud.Make();
  ASSERT_TRUE(c);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    cloud.registry_->SetRegisterBody(tc.body);
    auto r = c->Register(Context::Background());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().What(), HasSubstr(tc.error));
    EXPECT_TRUE(cloud.Kept().empty());
    EXPECT_EQ(c->Status(), State::Unknown);
  }
  // The same device against a registry that answers normally.
  cloud.registry_->SetRegisterBody(nlohmann::json{{"id", "dev-0001"}}.dump());
  ASSERT_TRUE(c->Register(Context::Background()));
  EXPECT_EQ(c->Status(), State::Registered);
}

TEST(HostileRegistryTest, AStoredUnusableIdReadsAsUnregistered) {
  HostileRegistry cloud;
  ASSERT_TRUE(files::MkdirAll(cloud.Dir(), 0777));
  // Left by a build that kept whatever the registry sent: a restart registers
  // again instead of failing every request for good.
  for (const std::string& id : {std::string(70000, 'a'), std::string("../x"), std::string("..")}) {
    ASSERT_TRUE(files::WriteFileAtomic(cloud.Dir() + "/registration.txt", nlohmann::json{{"id", id}}.dump() + "\n", 0666));
    auto c = cloud.Make();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Status(), State::Unknown) << id.substr(0, 10);
  }
  ASSERT_TRUE(files::WriteFileAtomic(cloud.Dir() + "/registration.txt", std::string(3 << 20, ' '), 0666));
  auto c = cloud.Make();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Status(), State::Unknown);
  ASSERT_TRUE(c->Register(Context::Background()));
  EXPECT_EQ(c->Status(), State::Registered);
}

TEST(HostileRegistryTest, BadClaimValuesAreNeverStored) {
  const nlohmann::ordered_json good = fakes::RegistryDouble::Options{}.claims;
  struct Case {
    std::string name;
    std::string key;
    nlohmann::json value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"1 MiB org id", "org_id", std::string(1 << 19, 'o'), "invalid organisation id from the cloud"},
      {"org id with a slash", "org_id", "org/../7", "invalid organisation id from the cloud"},
      {"org id of 65 bytes", "org_id", std::string(65, 'o'), "invalid organisation id from the cloud: 65 bytes"},
      {"guid with a blank", "guid", "dev 0001", "invalid device id from the cloud"},
      {"cluster of 1025 bytes", "cluster", std::string(1025, 'c'), "invalid cluster from the cloud: over 1024 bytes"},
      {"location id of 1025 bytes", "location_id", std::string(1025, 'l'),
       "invalid location id from the cloud: over 1024 bytes"},
      {"huge name", "name", std::string(4096, 'n'), "invalid device name from the cloud"},
      {"2 MiB answer", "pad", std::string(2 << 20, 'p'), "http: response body too large"},
  };
  HostileRegistry cloud;
  auto c = cloud.Make();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Register(Context::Background()));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    nlohmann::ordered_json bad = good;
    bad[tc.key] = tc.value;
    cloud.registry_->SetClaims(bad);
    auto r = c->CheckClaim(Context::Background());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().What(), HasSubstr(tc.error));
    EXPECT_EQ(cloud.Kept(), std::vector<std::string>{"registration.txt"});
  }
  cloud.registry_->SetClaims(good);
  ASSERT_TRUE(c->CheckClaim(Context::Background()));
  EXPECT_EQ(c->Status(), State::Claimed);
}

// The cluster and the location id are only written into JSON: any text within
// the length bound is kept as it came, where the ids that reach paths and the
// certificate keep their character check.
TEST(HostileRegistryTest, ClaimTextsThatOnlyReachJSONAreBoundedByLengthAlone) {
  const nlohmann::ordered_json good = fakes::RegistryDouble::Options{}.claims;
  struct Case {
    std::string name;
    std::string key;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"cluster with a blank", "cluster", "eu central"},
      {"cluster of 1024 bytes", "cluster", std::string(1024, 'c')},
      {"cluster with a line break", "cluster", "eu\n1"},
      {"location id of 200 bytes", "location_id", std::string(200, 'l')},
      {"location id with a slash", "location_id", "site/../hall 3"},
      {"location id that is a path name", "location_id", ".."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HostileRegistry cloud;
    auto c = cloud.Make();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Register(Context::Background()));
    nlohmann::ordered_json claim = good;
    claim[tc.key] = tc.value;
    cloud.registry_->SetClaims(claim);
    auto r = c->CheckClaim(Context::Background());
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(c->Status(), State::Claimed);
    auto kept = c->ClaimCheck->GetLocal();
    ASSERT_TRUE(kept) << kept.error().What();
    EXPECT_EQ(tc.key == "cluster" ? kept->Cluster : kept->LocationID, tc.value);
  }
}

TEST(HostileRegistryTest, BadCloudAddressesAreAnErrorOfTheFetch) {
  struct Case {
    std::string name;
    std::string key;
    nlohmann::json value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"host with a path", "device_proxy", "proxy.example.test/../x", "invalid device_proxy from the cloud"},
      {"host of 100 KiB", "gateway_api", std::string(100 * 1024, 'g'), "invalid gateway_api from the cloud"},
      {"host with a space", "rhp", "rhp.example.test evil", "invalid rhp from the cloud"},
      {"link with a line break", "portal_link", "https://p.example.test/\nx", "invalid portal_link from the cloud"},
      {"2 MiB answer", "pad", std::string(2 << 20, 'p'), "http: response body too large"},
      {"normal", "", nullptr, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fakes::RegistryDouble::Options opts;
    if (!tc.key.empty()) opts.cloud_urls[tc.key] = tc.value;
    HostileRegistry cloud(opts);
    auto c = cloud.Make();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Register(Context::Background()));
    auto urls = c->FetchCloudUrls(Context::Background());
    if (tc.error.empty()) {
      ASSERT_TRUE(urls) << urls.error().What();
      EXPECT_EQ(urls->DeviceProxyHost, "proxy.example.test");
    } else {
      ASSERT_FALSE(urls);
      EXPECT_THAT(urls.error().What(), HasSubstr(tc.error));
    }
  }
}

TEST(HostileRegistryTest, TheStartRemovesTheTemporaryFilesOfInterruptedWrites) {
  HostileRegistry cloud;
  const std::string secrets = cloud.tmp_.path() + "/secrets/root";
  ASSERT_TRUE(files::MkdirAll(cloud.Dir(), 0777));
  ASSERT_TRUE(files::MkdirAll(secrets, 0777));
  const std::vector<std::string> leftovers = {cloud.Dir() + "/pk.pem.new12345", cloud.Dir() + "/registration.txt.tmp42",
                                              secrets + "/password.txt.tmp777"};
  for (const auto& f : leftovers) ASSERT_TRUE(files::WriteFileAtomic(f, "secret", 0600));
  ASSERT_TRUE(files::WriteFileAtomic(secrets + "/password.txt", "kept", 0600));
  auto c = cloud.Make();
  ASSERT_TRUE(c);
  for (const auto& f : leftovers) EXPECT_FALSE(files::Exists(f)) << f;
  EXPECT_TRUE(files::Exists(secrets + "/password.txt"));
}

}  // namespace
}  // namespace vexo::onboarding
