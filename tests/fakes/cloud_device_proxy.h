// The device proxy of the cloud double: issues device certificates from the test
// CA for certificate signing requests (PUT with the registry token, PATCH with the
// current certificate) and trades an issued certificate for access tokens.
// Mounted on a CloudDouble; every request stays in the cloud double's log.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/fakes/cloud_double.h"

namespace vexo::fakes {

class DeviceProxyDouble {
 public:
  struct Options {
    // Validity of issued certificates in days (negative: already expired).
    int cert_days = 365;
    // "ca_chain" of certificate answers; the test CA's certificate when unset.
    std::optional<std::vector<std::string>> ca_chain;
    // "expires_in" of token answers; left out when unset.
    std::optional<int64_t> expires_in = 3600;
    // Checks the registry token of a certificate request (for the guid of the
    // path), such as RegistryDouble::VerifyToken; any bearer token when unset.
    std::function<errors::Result<void>(const http::Request& req, const std::string& guid)> verify_registry_token;
  };

  // One certificate request or renewal as the double understood it.
  struct IdentityCall {
    std::string method;  // "PUT" or "PATCH"
    std::string guid;    // from the path
    std::string authorization;
    std::string device_id, org_id;           // PUT body
    std::string current_certificate;         // PATCH body "certificate"
    std::string csr_common_name, csr_organisation;
    std::vector<std::string> csr_dns_names;
  };

  // Mounts the identity and token routes on cloud (which must outlive this).
  DeviceProxyDouble(CloudDouble& cloud, Options opts);
  explicit DeviceProxyDouble(CloudDouble& cloud) : DeviceProxyDouble(cloud, Options{}) {}

  // A fixed answer for the next requests of one kind instead of the double's own
  // ("identity" for PUT and PATCH, "token"); nullopt restores the behaviour.
  void ScriptIdentity(std::optional<Answer> a);
  void ScriptToken(std::optional<Answer> a);
  void SetCertDays(int days);
  void SetExpiresIn(std::optional<int64_t> s);

  std::vector<IdentityCall> IdentityCalls() const;
  // Certificates issued, in order (PEM).
  std::vector<std::string> Issued() const;
  // Tokens handed out, in order.
  std::vector<std::string> Tokens() const;
  bool IsIssuedToken(const std::string& token) const;
  int TokenRequests() const;

 private:
  void Identity(http::ResponseWriter& w, http::Request& req);
  void Token(http::ResponseWriter& w, http::Request& req);

  CloudDouble& cloud_;
  mutable std::mutex mu_;
  Options opts_;
  std::optional<Answer> identity_answer_, token_answer_;
  std::vector<IdentityCall> calls_;
  std::vector<std::string> issued_;
  std::vector<std::string> tokens_;
  int token_requests_ = 0;
};

// The "Vel" authorization value of a certificate file's content.
std::string VelValue(const std::string& content);

}  // namespace vexo::fakes
