// The global registry's behaviour on the cloud double: registration, claim status
// and the configuration route, with every request's bearer JWT checked.
//
// Registration takes the device's self-signed certificate; from then on each
// registry request must carry an RS256 token that verifies with that
// certificate's key, has the audience "global_registry", the issuer "edge" and a
// lifetime of ten minutes that has not run out. A request whose token does not
// pass is answered 401 and its reason is kept (TokenErrors). The checker is
// public so that other registry routes mounted by tests (secrets, passphrase) can
// use it as well.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"
#include "tests/fakes/cloud_double.h"

namespace vexo::fakes {

// What a verified registry token says.
struct RegistryToken {
  std::string sub;
  int64_t iat = 0;
  int64_t exp = 0;
  nlohmann::json header;
  nlohmann::json claims;
};

class RegistryDouble {
 public:
  struct Options {
    // The id the registry hands out at registration.
    std::string device_id = "dev-0001";
    // The claim record answered once claimed ("guid" is filled with the device id
    // when absent).
    nlohmann::ordered_json claims = {{"mac_address", "ac:cc:8e:00:00:01"},
                                     {"cluster", "eu-1"},
                                     {"org_id", "org-7"},
                                     {"location_id", "loc-3"},
                                     {"name", "Front door"},
                                     {"created_at", "2024-03-01T10:00:00.5Z"},
                                     {"last_updated", "2024-03-02T11:30:00Z"}};
    // The cloud addresses of the configuration route.
    nlohmann::ordered_json cloud_urls = {{"gateway_api", "gw.example.test"},
                                         {"device_proxy", "proxy.example.test"},
                                         {"rhp", "rhp.example.test"},
                                         {"rda", "rda.example.test"},
                                         {"rhp_diagnostics", "diag.example.test"},
                                         {"portal_link", "https://portal.example.test/devices"}};
  };

  // Mounts the registry routes on the cloud (before its scripted routes).
  explicit RegistryDouble(CloudDouble& cloud);
  RegistryDouble(CloudDouble& cloud, Options opts);

  // Answers of the next registrations, in order: 200 answers {"id": device_id}
  // and registers the key, anything else answers {"error": ...} with that status.
  // When the list is used up, registrations succeed.
  void ScriptRegister(std::vector<int> statuses);
  // A custom body for the 200 answer of registration (such as one without "id").
  void SetRegisterBody(std::string body);
  // The first `n` claim checks answer 202 {} ; later ones answer 200 with the claims.
  void ClaimAfter(int n);
  void SetClaims(nlohmann::ordered_json claims);
  // Takes a key as registered without a registration (a device that registered
  // with an earlier double). PEM of a certificate or of a public key.
  errors::Result<void> SetRegisteredKey(const std::string& pem);

  // Checks the request's bearer token against the registered key; `subject`,
  // when given, must be the token's "sub".
  errors::Result<RegistryToken> VerifyToken(const http::Request& req,
                                            const std::optional<std::string>& subject = std::nullopt);

  // Reasons of the tokens that failed, in order.
  std::vector<std::string> TokenErrors() const;
  // The body of the last registration request, parsed (null when none came).
  nlohmann::json LastRegistration() const;
  // The certificate PEM of the last successful registration.
  std::string RegisteredCertificate() const;
  // The tokens of the requests that passed, in order.
  std::vector<RegistryToken> Tokens() const;
  int ClaimChecks() const;

 private:
  void Register(http::ResponseWriter& w, http::Request& req);
  void Claim(http::ResponseWriter& w, http::Request& req);
  void Config(http::ResponseWriter& w, http::Request& req);
  bool Check(http::ResponseWriter& w, const http::Request& req, const std::optional<std::string>& subject);

  Options opts_;
  mutable std::mutex mu_;
  std::deque<int> register_script_;
  std::optional<std::string> register_body_;
  int claim_after_ = 0;
  int claim_checks_ = 0;
  std::string registered_pem_;  // the key's certificate or public-key PEM
  std::string registered_cert_;
  nlohmann::json last_registration_;
  std::vector<std::string> token_errors_;
  std::vector<RegistryToken> tokens_;
};

}  // namespace vexo::fakes
