/*
 * Converts certificate requests and answers to and from JSON, puts an OpenSSL key under shared
 * ownership, and makes and recognises the two private-key sentinels. The sentinels travel as error
 * payloads, so they are found by type and not by text.
 */
#include "src/interface/identity/identity.h"

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "lib/platform/gojson/fields.h"

namespace vexo::identity {

PKey AdoptPKey(evp_pkey_st* key) {
  // A shared_ptr made from null with a deleter would still count as an owner; this returns one
  // that owns nothing.
  if (key == nullptr) return {};
  return PKey(key, [](evp_pkey_st* k) { EVP_PKEY_free(k); });
}

nlohmann::ordered_json ToJSON(const IdentityRequest& r) {
  nlohmann::ordered_json j;
  j["device_id"] = r.DeviceID;
  j["org_id"] = r.OrgID;
  j["csr"] = r.CSR;
  return j;
}

nlohmann::ordered_json ToJSON(const IdentityResponse& r) {
  nlohmann::ordered_json j;
  j["device_id"] = r.DeviceID;
  j["certificate"] = r.Certificate;
  j["ca"] = r.CA;
  // An empty chain is written as null, as the cloud expects of an absent list.
  j["ca_chain"] = r.CAChain.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.CAChain);
  return j;
}

errors::Result<IdentityResponse> IdentityResponseFromJSON(const nlohmann::json& j) {
  IdentityResponse r;
  // A JSON null gives the default answer: device id 0, empty texts and no chain.
  if (j.is_null()) return r;
  if (!j.is_object()) return errors::Fail(gojson::ValueTypeError(j, "identity.IdentityResponse"));
  gojson::FieldReader fields("IdentityResponse.");
  fields.Int64(j, "device_id", r.DeviceID);
  fields.Text(j, "certificate", r.Certificate);
  fields.Text(j, "ca", r.CA);
  fields.Texts(j, "ca_chain", r.CAChain);
  // The reader is checked once after all members, so a partly filled answer is not returned.
  if (!fields.ok()) return errors::Fail(fields.Err());
  return r;
}

errors::Error NewPrivateKeyNotLoadedError() {
  return errors::Error::WithPayload(std::string(PrivateKeyNotLoadedError::kText), PrivateKeyNotLoadedError{});
}
errors::Error NewPrivateKeyNotFoundError() {
  return errors::Error::WithPayload(std::string(PrivateKeyNotFoundError::kText), PrivateKeyNotFoundError{});
}
bool IsPrivateKeyNotLoaded(const errors::Error& err) { return err.As<PrivateKeyNotLoadedError>() != nullptr; }
bool IsPrivateKeyNotFound(const errors::Error& err) { return err.As<PrivateKeyNotFoundError>() != nullptr; }

}  // namespace vexo::identity
