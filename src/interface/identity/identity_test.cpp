/*
 * Covers the private-key sentinels, the ownership of an adopted OpenSSL key, the JSON of
 * certificate requests and answers, and the device id source. The JSON is compared as exact text,
 * which fixes the key order too.
 */
#include "src/interface/identity/identity.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "lib/platform/format/format.h"
#include "src/interface/identity/device_id_source.h"

namespace vexo::identity {
namespace {

TEST(Sentinels, MatchByValueAlongTheChainAndByTextAsTarget) {
  const errors::Error notFound = Errorf("load key: %w", NewPrivateKeyNotFoundError());
  const errors::Error notLoaded = Errorf("sign: %w", NewPrivateKeyNotLoadedError());
  EXPECT_TRUE(IsPrivateKeyNotFound(notFound));
  EXPECT_FALSE(IsPrivateKeyNotLoaded(notFound));
  EXPECT_TRUE(IsPrivateKeyNotLoaded(notLoaded));
  EXPECT_EQ(notLoaded.What(), "sign: private key has not been loaded from disk");

  // Is looks for the sentinel's text anywhere in the target, so words around it do not matter but
  // another wording does not match.
  EXPECT_TRUE(PrivateKeyNotFoundError{}.Is(errors::Error::New("open pk.pem: private key not found on flash")));
  EXPECT_FALSE(PrivateKeyNotFoundError{}.Is(errors::Error::New("the key is missing")));
  EXPECT_FALSE(PrivateKeyNotLoadedError{}.Is(errors::Error::New("private key not found")));
}

TEST(PKey, AdoptedKeyIsFreedByItsLastOwner) {
  // AdoptPKey takes over this reference, so the test must not free raw itself.
  EVP_PKEY* raw = EVP_PKEY_new();
  PKey k = AdoptPKey(raw);
  PKey copy = k;
  k.reset();
  EXPECT_EQ(copy.get(), raw);  // still alive; freed when copy goes (checked by sanitizers)
  EXPECT_EQ(AdoptPKey(nullptr), nullptr);
}

TEST(IdentityResponse, JSONBothWays) {
  // The id is larger than 32 bits can hold, and the empty chain must come out as null rather than
  // [].
  IdentityResponse r{12345678901, "CERT", "CA", {}};
  EXPECT_EQ(ToJSON(r).dump(), R"({"device_id":12345678901,"certificate":"CERT","ca":"CA","ca_chain":null})");
  // Leaves out "certificate" and "ca": missing keys are not an error.
  auto back = IdentityResponseFromJSON(nlohmann::json::parse(R"({"device_id":5,"ca_chain":["a","b"]})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->DeviceID, 5);
  EXPECT_EQ(back->CAChain, (std::vector<std::string>{"a", "b"}));
  // A number in quotes is refused, not converted.
  EXPECT_FALSE(IdentityResponseFromJSON(nlohmann::json::parse(R"({"device_id":"5"})")));
  EXPECT_EQ(ToJSON(IdentityRequest{"d", "o", "c"}).dump(), R"({"device_id":"d","org_id":"o","csr":"c"})");
}

}  // namespace
}  // namespace vexo::identity

namespace vexo::identity {
namespace {

// A source reads the id at each call, and one that reads from nothing (none
// given, or an empty function handed on) reads empty rather than failing.
TEST(DeviceIDSource, ReadsAtEachCallAndEmptyWhenItHasNothing) {
  // Captured by reference below, so the second read must see the changed value without a new
  // source.
  std::string current = "dev-1";
  DeviceIDSource live([&current] { return current; });
  EXPECT_EQ(live(), "dev-1");
  current = "dev-2";
  EXPECT_EQ(live(), "dev-2");
  EXPECT_EQ(DeviceIDSource::Fixed("dev-3")(), "dev-3");
  // An empty std::function stays empty when moved into the source, so the source tests false and
  // calling it does not throw std::bad_function_call.
  const std::function<std::string()> none;
  for (const DeviceIDSource& empty : {DeviceIDSource(), DeviceIDSource(nullptr), DeviceIDSource(none)}) {
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty(), "");
  }
}

}  // namespace
}  // namespace vexo::identity
