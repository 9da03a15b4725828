// The device's identity: its key pair, its registration with the global
// registry and the device certificate of a claimed device.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/format/timefmt.h"
#include "src/interface/claims/claims.h"

// OpenSSL's EVP_PKEY, kept out of this header.
struct evp_pkey_st;

namespace vexo::identity {

// An RSA key held by OpenSSL (EVP_PKEY); the deleter frees it.
using PKey = std::shared_ptr<evp_pkey_st>;
// Takes ownership of an EVP_PKEY* (nullptr gives an empty key).
PKey AdoptPKey(evp_pkey_st* key);

// A registration state: "registered", "not-registered" or "conflict".
using Status = std::string;
inline constexpr std::string_view StatusRegistered = "registered";
inline constexpr std::string_view StatusNotRegistered = "not-registered";
inline constexpr std::string_view StatusConflict = "conflict";

// The input of a registration.
struct RegistrationInformation {
  std::string PublicKey;  // the PEM of the device's self-signed certificate
  std::string MACAddress;
  std::string HwID;
};

// The certificate request to the device proxy.
struct IdentityRequest {
  std::string DeviceID;  // "device_id"
  std::string OrgID;     // "org_id"
  std::string CSR;       // "csr"
};
// The device proxy's certificate answer.
struct IdentityResponse {
  int64_t DeviceID = 0;               // "device_id"
  std::string Certificate;            // "certificate"
  std::string CA;                     // "ca"
  std::vector<std::string> CAChain;   // "ca_chain"
};
nlohmann::ordered_json ToJSON(const IdentityRequest& r);
nlohmann::ordered_json ToJSON(const IdentityResponse& r);
errors::Result<IdentityResponse> IdentityResponseFromJSON(const nlohmann::json& j);

// Sentinel: the key handler was asked for its key before Load.
struct PrivateKeyNotLoadedError {
  static constexpr std::string_view kText = "private key has not been loaded from disk";
  std::string Error() const { return std::string(kText); }
  bool Is(const errors::Error& target) const { return target.Contains(kText); }
};
// Sentinel: the key file does not exist.
struct PrivateKeyNotFoundError {
  static constexpr std::string_view kText = "private key not found";
  std::string Error() const { return std::string(kText); }
  bool Is(const errors::Error& target) const { return target.Contains(kText); }
};
errors::Error NewPrivateKeyNotLoadedError();
errors::Error NewPrivateKeyNotFoundError();
// True when the chain of err holds a value of the sentinel, however wrapped.
bool IsPrivateKeyNotLoaded(const errors::Error& err);
bool IsPrivateKeyNotFound(const errors::Error& err);

// The device's key pair.
class KeyHandler {
 public:
  virtual ~KeyHandler() = default;
  // PEM of a self-signed certificate over the device key; sent at registration.
  virtual errors::Result<std::string> Base64PublicCert() = 0;
  // PEM certificate signing request for the claimed device.
  virtual errors::Result<std::string> CreateCSR(const claims::Claims& c) = 0;
  // A signed token for the global registry with deviceId as subject.
  virtual errors::Result<std::string> GenerateJWT(const std::string& deviceId) = 0;
  // Loads the key file, creating a new key when there is none.
  virtual errors::Result<void> Load() = 0;
  // The RSA private key, or PrivateKeyNotLoadedError before Load.
  virtual errors::Result<PKey> PrivateKey() = 0;
  // The loaded PEM block, or PrivateKeyNotLoadedError before Load.
  virtual errors::Result<std::string> PrivatePem() = 0;
  // The RSA public key; errors of PrivateKey pass through.
  virtual errors::Result<PKey> PublicKey() = 0;
  // The public key as a PEM block of type "RSA PUBLIC KEY".
  virtual errors::Result<std::string> PublicPem() = 0;
};

// Source of access tokens for the cloud's API gateway; caches until expiry.
class JWTProvider {
 public:
  virtual ~JWTProvider() = default;
  virtual errors::Result<std::string> GenerateJWT(const context::Context& ctx) = 0;
  // A cloud service answered 401 to token: a cache drops it (unless a newer
  // token has replaced it already), so that the next GenerateJWT asks for a new
  // one. A source without a cache has nothing to drop.
  virtual void Refused(const std::string& token) { (void)token; }
};

// The hand-back a cloud client is made with (an executor's or the tunnel's
// token_refused): tells tokens of the token a 401 answered.
inline std::function<void(const std::string& token)> HandBack(std::shared_ptr<JWTProvider> tokens) {
  return [tokens = std::move(tokens)](const std::string& token) {
    if (tokens) tokens->Refused(token);
  };
}

// Serial number ("aa:bb:..") and validity of the device certificate.
struct CertificateInfo {
  std::string Serial;
  format::TimePoint NotBefore;
  format::TimePoint NotAfter;
};

// The device certificate of a claimed device.
class Auth {
 public:
  virtual ~Auth() = default;
  virtual std::string CertFilePath() = 0;
  virtual errors::Result<std::shared_ptr<JWTProvider>> CreateJWTProvider() = 0;
  virtual bool Exists() = 0;
  virtual errors::Result<CertificateInfo> GetCertificateInfo() = 0;
  // Starts the background renewal, which runs until ctx ends.
  virtual void MangerCertificate(const context::Context& ctx) = 0;
  virtual errors::Result<void> RemoveCertificate() = 0;
  virtual errors::Result<IdentityResponse> RequestCertificate() = 0;
  virtual errors::Result<void> SaveCertificate(const IdentityResponse& r) = 0;
};

// The device's registration with the global registry.
class Registration {
 public:
  virtual ~Registration() = default;
  // The device id stored at registration.
  virtual errors::Result<std::string> ID() = 0;
  // "registered", or "conflict" for a conflict answer.
  virtual errors::Result<identity::Status> Register(const context::Context& ctx, const RegistrationInformation& info) = 0;
  // "registered" when a device id is stored, else "not-registered".
  virtual errors::Result<identity::Status> Status() = 0;
};

}  // namespace vexo::identity
