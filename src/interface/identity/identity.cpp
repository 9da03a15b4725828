#include "src/interface/identity/identity.h"

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

namespace vexo::identity {

PKey AdoptPKey(evp_pkey_st* key) {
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
  if (j.is_null()) return r;
  auto bad = [](const char* field, const char* type) {
    return errors::Fail(errors::Error::New(std::string("json: cannot unmarshal value into Go struct field IdentityResponse.") +
                                           field + " of type " + type));
  };
  if (!j.is_object()) return errors::Fail(errors::Error::New("json: cannot unmarshal value into Go value of type identity.IdentityResponse"));
  if (auto it = j.find("device_id"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer() && !it->is_number_unsigned()) return bad("device_id", "int64");
    r.DeviceID = it->get<int64_t>();
  }
  for (auto [key, out] : {std::pair{"certificate", &r.Certificate}, std::pair{"ca", &r.CA}}) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) {
      if (!it->is_string()) return bad(key, "string");
      *out = it->get<std::string>();
    }
  }
  if (auto it = j.find("ca_chain"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return bad("ca_chain", "[]string");
    for (const auto& v : *it) {
      if (!v.is_string()) return bad("ca_chain", "string");
      r.CAChain.push_back(v.get<std::string>());
    }
  }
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
