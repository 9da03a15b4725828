#include "src/application/onboarding/coordinator.h"
#include "src/application/onboarding/global_registry.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/httplib/network/retry_after.h"
#include "lib/platform/files/files.h"
#include "src/infrastructure/persistent/claims/gatherer.h"
#include "src/infrastructure/persistent/identity/key_handler.h"
#include "src/interface/claims/claims.h"
#include "src/logger/logger.h"
#include "src/infrastructure/utils/device_id.h"
#include "tests/fakes/cloud_double.h"
#include "tests/fakes/cloud_registry.h"
#include "tests/support/temp_dir.h"

namespace vexo::onboarding {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string Read(const std::string& path) {
  auto r = files::ReadFile(path);
  return r ? *r : "<missing>";
}

persistent_identity::InterfaceLister FixedInterfaces() {
  return [] {
    return errors::Result<std::vector<persistent_identity::NetInterface>>(
        std::vector<persistent_identity::NetInterface>{{"lo", {}}, {"eth0", {0xac, 0xcc, 0x8e, 0x12, 0x34, 0x56}}});
  };
}

// A cloud double with the registry behaviour, a flash directory and the settings
// that point the agent at both.
class OnboardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    flash_ = tmp_.path();
    ASSERT_TRUE(cloud_.Start());
    registry_ = std::make_unique<fakes::RegistryDouble>(cloud_);
    ::setenv("SSL_CERT_FILE", cloud_.CAFile().c_str(), 1);
  }
  // The default settings pointed at the cloud double and the flash directory.
  Coordinator::Options Opts(persistent_identity::InterfaceLister interfaces) {
    Coordinator::Options o = Coordinator::Options::FromConfig(config::Defaults());
    o.interfaces = std::move(interfaces);
    o.registry.GlobalRegistrationURL = cloud_.URL();
    o.registry.FlashLocation = flash_;
    o.registry.CertificateDomain = "devices.example.test";
    // The identity's device id, as start-up reads it after a registration.
    o.DeviceID = [flash = flash_] { return utils::GetDeviceID(flash); };
    return o;
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
  }

  std::shared_ptr<Coordinator> Make() {
    auto c = CreateOnboarding(Opts(FixedInterfaces()));
    EXPECT_TRUE(c) << c.error().What();
    return c ? *c : nullptr;
  }
  std::string Dir() const { return flash_ + "/registration"; }
  size_t Registrations() { return cloud_.Log().Count("POST", "/v2/device/global/register"); }

  support::TempDir tmp_{"vexo-onboarding"};
  std::string flash_;
  fakes::CloudDouble cloud_;
  std::unique_ptr<fakes::RegistryDouble> registry_;
};

TEST_F(OnboardingTest, FreshFlashRegistersOnceIsClaimedAndARestartRegistersNothing) {
  ::umask(077);  // the agent's own mask is 0; the files' modes must be exact anyway
  nlohmann::ordered_json claims = {{"guid", "someone-else"}, {"mac_address", "ac:cc:8e:12:34:56"},
                                   {"cluster", "eu-1"}, {"org_id", "org-7"}, {"location_id", "loc-3"},
                                   {"name", "Front <door> & gate"}, {"created_at", "2024-03-01T10:00:00.5Z"},
                                   {"last_updated", "2024-03-02T11:30:00Z"},
                                   {"event", {{"uuid", "e-1"}, {"action", "factory_default"}}}, {"extra", 1}};
  registry_->SetClaims(claims);
  registry_->ClaimAfter(1);

  auto c = Make();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Status(), State::Unknown);
  ASSERT_TRUE(c->Register(Context::Background()));
  EXPECT_EQ(Registrations(), 1u);

  // The request: the certificate over the device key and the hardware address,
  // with a token that verifies with that certificate's key.
  auto reg = cloud_.Log().Find("POST", "/v2/device/global/register");
  ASSERT_EQ(reg.size(), 1u);
  const std::string cert = registry_->RegisteredCertificate();
  ASSERT_THAT(cert, StartsWith("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_EQ(reg[0].body, nlohmann::ordered_json({{"public_key", cert},
                                                 {"system_info", {{"mac_address", "ac:cc:8e:12:34:56"},
                                                                  {"hardware_id", ""}}}})
                                 .dump() +
                             "\n");
  EXPECT_EQ(reg[0].header.Get("Content-Type"), "application/json");
  ASSERT_EQ(registry_->Tokens().size(), 1u);
  EXPECT_EQ(registry_->Tokens()[0].claims,
            nlohmann::json({{"aud", "global_registry"}, {"iss", "edge"}, {"sub", ""},
                            {"iat", registry_->Tokens()[0].iat}, {"exp", registry_->Tokens()[0].iat + 600}}));
  // The registered certificate carries the key of pk.pem.
  BIO* bio = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x, nullptr);
  const std::string key_pem = Read(Dir() + "/pk.pem");
  bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x), key), 1);
  EVP_PKEY_free(key);
  X509_free(x);

  EXPECT_THAT(key_pem, StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(ModeOf(Dir() + "/pk.pem"), 0640u);
  EXPECT_EQ(Read(Dir() + "/registration.txt"), "{\"id\":\"dev-0001\"}\n");
  EXPECT_EQ(ModeOf(Dir() + "/registration.txt"), 0666u);
  EXPECT_EQ(c->Status(), State::Registered);

  // First claim check: 202, nothing stored.
  auto pending = c->CheckClaim(Context::Background());
  ASSERT_FALSE(pending);
  EXPECT_TRUE(claims::IsDeviceNotClaimed(pending.error()));
  EXPECT_EQ(pending.error().What(), "device not claimed yet");
  EXPECT_FALSE(files::Exists(Dir() + "/claims.json"));
  EXPECT_EQ(c->Status(), State::Registered);

  // Second: 200; the record keeps the registered id whatever the answer said.
  auto record = c->CheckClaim(Context::Background());
  ASSERT_TRUE(record) << record.error().What();
  EXPECT_EQ(record->ID, "dev-0001");
  EXPECT_EQ(Read(Dir() + "/claims.json"),
            "{\"guid\":\"dev-0001\",\"mac_address\":\"ac:cc:8e:12:34:56\",\"cluster\":\"eu-1\",\"org_id\":\"org-7\","
            "\"location_id\":\"loc-3\",\"name\":\"Front \\u003cdoor\\u003e \\u0026 gate\","
            "\"created_at\":\"2024-03-01T10:00:00.5Z\",\"last_updated\":\"2024-03-02T11:30:00Z\","
            "\"event\":{\"uuid\":\"e-1\",\"action\":\"factory_default\"}}\n");
  EXPECT_EQ(ModeOf(Dir() + "/claims.json"), 0666u);
  ::umask(022);
  EXPECT_EQ(c->Status(), State::Claimed);
  auto local = c->ClaimCheck->GetLocal();
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, *record);

  auto urls = c->FetchCloudUrls(Context::Background());
  ASSERT_TRUE(urls) << urls.error().What();
  EXPECT_EQ(urls->ApiGatewayHost, "gw.example.test");
  EXPECT_EQ(urls->PortalLink, "https://portal.example.test/devices");
  // Claim checks and the configuration carry tokens for the registered id.
  for (size_t i = 1; i < registry_->Tokens().size(); ++i) EXPECT_EQ(registry_->Tokens()[i].sub, "dev-0001");
  EXPECT_TRUE(registry_->TokenErrors().empty()) << registry_->TokenErrors()[0];

  // A restart with the files in place: the state is read from flash, nothing is
  // sent and the key stays the same.
  const size_t requests = cloud_.Log().Size();
  auto again = Make();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status(), State::Claimed);
  EXPECT_EQ(cloud_.Log().Size(), requests);
  EXPECT_EQ(Registrations(), 1u);
  ASSERT_TRUE(again->DeviceKeyHandler->Load());
  EXPECT_EQ(*again->DeviceKeyHandler->PrivatePem(), key_pem);
}

TEST_F(OnboardingTest, RegistrationAnswers) {
  struct Case {
    std::string name;
    int status;
    std::string body;  // of a 200 answer; empty for the default {"id": ...}
    std::string error;  // "" for success; "conflict" for the shared conflict error
  };
  const std::vector<Case> cases = {
      {"conflict", 409, "", "conflict"},
      {"server error", 500, "", "failed to register: failed to register device: 500"},
      // Without an id the device would stay unregistered and register again at once.
      {"no id", 200, "{\"name\":\"x\"}", "failed to register: failed to register device: the registry's answer holds no device id"},
      {"empty id", 200, "{\"id\":\"\"}", "failed to register: failed to register device: the registry's answer holds no device id"},
      {"id of another type", 200, "{\"id\":42}", "failed to register: decoding json response payload failed: "},
      {"not JSON", 200, "<html>", "failed to register: decoding json response payload failed: "},
      {"registered", 200, "", ""},
  };
  auto c = Make();
  ASSERT_TRUE(c);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    registry_->ScriptRegister({tc.status});
    registry_->SetRegisterBody(tc.body.empty() ? "{\"id\":\"dev-0001\"}" : tc.body);
    auto r = c->Register(Context::Background());
    if (tc.error.empty()) {
      ASSERT_TRUE(r) << r.error().What();
      EXPECT_EQ(c->Status(), State::Registered);
      continue;
    }
    ASSERT_FALSE(r);
    if (tc.error == "conflict") {
      EXPECT_TRUE(r.error() == ErrRegistrationConflict());
      EXPECT_EQ(r.error().What(), "conflict with device registration");
    } else {
      EXPECT_THAT(r.error().What(), StartsWith(tc.error));
      EXPECT_FALSE(r.error().Is(ErrRegistrationConflict()));
    }
    EXPECT_FALSE(files::Exists(Dir() + "/registration.txt"));
    EXPECT_EQ(c->Status(), State::Unknown);
  }
  EXPECT_EQ(Registrations(), cases.size());
  EXPECT_TRUE(registry_->TokenErrors().empty());
}

TEST_F(OnboardingTest, WithoutAnEthernetAddressNothingIsSent) {
  auto c = CreateOnboarding(Opts([] {
    return errors::Result<std::vector<persistent_identity::NetInterface>>(
        std::vector<persistent_identity::NetInterface>{{"lo", {}}, {"wlan0", {1, 2, 3, 4, 5, 6}}});
  }));
  ASSERT_TRUE(c);
  auto r = (*c)->Register(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(),
            "failed to gather devive identity information: failed to get hardware address: unable to detect valid "
            "network interface");
  EXPECT_EQ(cloud_.Log().Size(), 0u);
}

TEST_F(OnboardingTest, DamagedFilesOnFlashGiveErrorsAndAreLeftAlone) {
  ASSERT_TRUE(files::MkdirAll(Dir(), 0777));
  const std::string reg = Dir() + "/registration.txt";
  const std::string claims_path = Dir() + "/claims.json";
  auto c = Make();
  ASSERT_TRUE(c);

  // Registration file states.
  struct RegCase {
    std::string content;
    State want;
  };
  for (const auto& rc : std::vector<RegCase>{{"{\"id\":\"\"}\n", State::Unknown},
                                             {"{\"id\":\"dev-0001\"", State::Unknown},
                                             {"", State::Unknown},
                                             {"{\"id\":7}\n", State::Unknown},
                                             {"{\"id\":\"dev-0001\"}\n", State::Registered}}) {
    SCOPED_TRACE(rc.content);
    ASSERT_TRUE(files::WriteFileAtomic(reg, rc.content, 0666));
    EXPECT_EQ(c->Status(), rc.want);
  }
  ASSERT_TRUE(files::WriteFileAtomic(reg, "{\"id\":", 0666));
  auto id = c->CheckClaim(Context::Background());
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().What(), StartsWith("failed to get device ID error: failed to read registration failed to "
                                            "decode registration file: "));
  ASSERT_TRUE(files::WriteFileAtomic(reg, "{\"id\":\"dev-0001\"}\n", 0666));

  // Claims file states: only a whole record with cluster and organisation counts.
  const std::string good =
      "{\"guid\":\"dev-0001\",\"mac_address\":\"\",\"cluster\":\"eu-1\",\"org_id\":\"org-7\",\"location_id\":\"\","
      "\"name\":\"\",\"created_at\":\"0001-01-01T00:00:00Z\",\"last_updated\":\"0001-01-01T00:00:00Z\"}\n";
  struct ClaimCase {
    std::string name, content, error;
  };
  for (const auto& cc : std::vector<ClaimCase>{
           {"truncated", good.substr(0, good.size() / 2), "failed to decode claims file " + claims_path + ": "},
           {"tampered", "{\"guid\":\"dev-0001\",\"org_id\":7}", "failed to decode claims file " + claims_path + ": "},
           {"bad time", "{\"cluster\":\"c\",\"org_id\":\"o\",\"created_at\":\"soon\"}",
            "failed to decode claims file " + claims_path + ": "},
           {"empty org", "{\"cluster\":\"eu-1\",\"org_id\":\"\"}", "device not claimed"},
           {"good", good, ""}}) {
    SCOPED_TRACE(cc.name);
    ASSERT_TRUE(files::WriteFileAtomic(claims_path, cc.content, 0666));
    auto local = c->ClaimCheck->GetLocal();
    if (cc.error.empty()) {
      ASSERT_TRUE(local) << local.error().What();
      EXPECT_EQ(c->Status(), State::Claimed);
    } else {
      ASSERT_FALSE(local);
      EXPECT_THAT(local.error().What(), StartsWith(cc.error));
      EXPECT_EQ(c->Status(), State::Registered);
      EXPECT_EQ(Read(claims_path), cc.content);
    }
  }
  std::filesystem::remove(claims_path);
  auto missing = c->ClaimCheck->GetLocal();
  EXPECT_EQ(missing.error().What(),
            "failed to open claims file " + claims_path + ": open " + claims_path + ": no such file or directory");

  // A key file that is not a key: every use fails and the file stays as it is.
  ASSERT_TRUE(files::WriteFileAtomic(Dir() + "/pk.pem", "-----BEGIN RSA PRIVATE KEY-----\nMIIE", 0640));
  auto claim = c->CheckClaim(Context::Background());
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().What(),
            "failed to generate device ID JWT: unable to decode the private key from " + Dir() + "/pk.pem ");
  auto registered = c->Register(Context::Background());
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().What(),
            "failed to load identity key: unable to decode the private key from " + Dir() + "/pk.pem ");
  EXPECT_EQ(Read(Dir() + "/pk.pem"), "-----BEGIN RSA PRIVATE KEY-----\nMIIE");
  EXPECT_EQ(cloud_.Log().Size(), 0u);
}

TEST_F(OnboardingTest, ClaimThatCannotBeStoredIsCheckedAgain) {
  registry_->ScriptRegister({200});
  auto c = Make();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Register(Context::Background()));
  // A directory where the claims file belongs: the store fails.
  ASSERT_TRUE(files::MkdirAll(Dir() + "/claims.json", 0777));
  auto record = c->CheckClaim(Context::Background());
  ASSERT_FALSE(record);
  EXPECT_THAT(record.error().What(), StartsWith("failed to create file "));
  EXPECT_EQ(c->Status(), State::Registered);
  std::filesystem::remove(Dir() + "/claims.json");
  ASSERT_TRUE(c->CheckClaim(Context::Background()));
  EXPECT_EQ(c->Status(), State::Claimed);
  EXPECT_EQ(registry_->ClaimChecks(), 2);
}

// A busy registry's answer to the claim poll (429 or 503 with a Retry-After)
// reaches the start-up's wait through the claim check's error: the next poll
// comes no sooner than the registry asked. Without one the wait is the
// back-off's alone.
TEST_F(OnboardingTest, ABusyClaimPollKeepsTheRegistrysRetryAfter) {
  registry_->ScriptRegister({200});
  auto c = Make();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Register(Context::Background()));
  struct Case {
    int status;
    std::string retryAfter;
    std::chrono::seconds wait;
  } cases[] = {{503, "20", std::chrono::seconds(20)}, {429, "7", std::chrono::seconds(7)}, {503, "", std::chrono::seconds(0)}};
  fakes::Answer answer;
  cloud_.Mount("GET", fakes::cloud_paths::kClaimCheck,
               [&](http::ResponseWriter& w, http::Request&) { fakes::WriteAnswer(w, answer); }, true);
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.status) + " Retry-After " + k.retryAfter);
    answer = fakes::Answer::Json(R"({"error":"busy"})", k.status);
    if (!k.retryAfter.empty()) answer.header.Set("Retry-After", k.retryAfter);
    auto record = c->CheckClaim(Context::Background());
    ASSERT_FALSE(record);
    EXPECT_EQ(network::LeastWait(record.error()), k.wait) << record.error().What();
    EXPECT_EQ(c->Status(), State::Registered);
  }
}

TEST_F(OnboardingTest, CloudAddressesFetchFailureIsWrapped) {
  auto c = Make();
  ASSERT_TRUE(c);
  // No registered key: the registry refuses the token.
  auto urls = c->FetchCloudUrls(Context::Background());
  ASSERT_FALSE(urls);
  EXPECT_THAT(urls.error().What(), StartsWith("configuration not found 401"));
}

TEST_F(OnboardingTest, RegistryRefusesTokensNotOfTheRegisteredKey) {
  auto c = Make();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Register(Context::Background()));

  // Another key, a token from an hour ago and a token for another device.
  support::TempDir other_tmp("vexo-otherkey");
  const std::string other_dir = other_tmp.path();
  auto other = std::make_shared<persistent_identity::KeyHandler>(
      persistent_identity::KeyHandler::Options{other_dir, "pk.pem", "", nullptr});
  auto stale = std::make_shared<persistent_identity::KeyHandler>(persistent_identity::KeyHandler::Options{
      Dir(), "pk.pem", "", [] { return std::chrono::system_clock::now() - std::chrono::hours(1); }});
  auto registry = GlobalRegistrationRequest(Opts(FixedInterfaces()).registry, nullptr);
  ASSERT_TRUE(registry);
  persistent_claims::Gatherer gatherer(*registry, Dir(), "claims.json");
  struct Case {
    std::shared_ptr<persistent_identity::KeyHandler> keys;
    std::string subject, reason;
  };
  for (const auto& tc : std::vector<Case>{{other, "dev-0001", "signature does not verify with the registered key"},
                                          {stale, "dev-0001", "token is not valid now"}}) {
    auto token = tc.keys->GenerateJWT(tc.subject);
    ASSERT_TRUE(token) << token.error().What();
    auto r = gatherer.Fetch(Context::Background(), "dev-0001", *token);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().What(), StartsWith("failed to fetch claims status error: 401"));
    EXPECT_THAT(registry_->TokenErrors().back(), HasSubstr(tc.reason));
  }
  auto own = c->DeviceKeyHandler->GenerateJWT("dev-0002");
  EXPECT_FALSE(gatherer.Fetch(Context::Background(), "dev-0001", *own));
  EXPECT_THAT(registry_->TokenErrors().back(), HasSubstr("token subject is \"dev-0002\", want \"dev-0001\""));
  EXPECT_FALSE(gatherer.Fetch(Context::Background(), "dev-0001", "not.a.token"));
  EXPECT_EQ(registry_->ClaimChecks(), 0);
}

TEST_F(OnboardingTest, CreateAuthUsesTheCertificateFileOfTheRegistrationDirectory) {
  auto c = Make();
  ASSERT_TRUE(c);
  claims::Claims record;
  record.ID = "dev-0001";
  auto a = c->CreateAuth(c->DeviceKeyHandler, cloud_.URL(), record);
  ASSERT_TRUE(a) << a.error().What();
  EXPECT_EQ((*a)->CertFilePath(), Dir() + "/device.cert");
  EXPECT_FALSE((*a)->Exists());

  logger::Capture capture;
  auto bad = c->CreateAuth(c->DeviceKeyHandler, "https://proxy\n.example", record);
  ASSERT_FALSE(bad);
  EXPECT_NE(capture.Text().find("ERROR\tfailed to create auth handler\t{\"error\": \"could not parse device proxy as URL."),
            std::string::npos)
      << capture.Text();
}

TEST(State, Names) {
  EXPECT_EQ(ToString(State::Unknown), "unknown");
  EXPECT_EQ(ToString(State::Registered), "registered");
  EXPECT_EQ(ToString(State::Claimed), "claimed");
  EXPECT_EQ(ToString(State::Online), "online");
  EXPECT_EQ(ToString(static_cast<State>(7)), "error");
}

}  // namespace
}  // namespace vexo::onboarding
