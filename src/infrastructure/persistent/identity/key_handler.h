// The device's key pair on flash and what is derived from it: the self-signed
// registration certificate, the registry tokens (RS256 JWT) and the certificate
// signing requests for the device certificate.
//
// The key file holds one RSA-2048 key in the PKCS #1 PEM form, mode 0640. It is
// created by the first Load when it does not exist and never rewritten after it
// reads back correctly. A key file that exists but cannot be decoded or parsed is
// left untouched: the identity it held may be the one the cloud knows, so every
// use keeps failing with the same error rather than silently replacing it.
//
// A handler loads the file once and caches the parsed key; it is safe to share
// between tasks (one lock guards the held block and the cached key). Handlers over
// the same file need no coordination: a new key is linked into place only when
// no key file exists, so a key that another handler created first is read back,
// never replaced.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/platform/errors/error.h"
#include "src/infrastructure/persistent/identity/crypto.h"
#include "src/interface/claims/claims.h"
#include "src/interface/identity/identity.h"

namespace vexo::persistent_identity {

// Lifetime of a registry token.
inline constexpr std::chrono::seconds kJWTLifetime{600};
// Validity of the registration certificate.
inline constexpr std::chrono::seconds kRegistrationCertValidity{7 * 24 * 3600};

class KeyHandler : public identity::KeyHandler {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    std::string key_path;          // the registration directory
    std::string private_key_file;  // the key file name
    // The cloud domain that ends the device name of a certificate request.
    std::string certificate_domain;
    // The time of tokens and certificates; the system clock when empty.
    Clock now;
  };

  explicit KeyHandler(Options opts);

  errors::Result<std::string> Base64PublicCert() override;
  errors::Result<std::string> CreateCSR(const claims::Claims& c) override;
  errors::Result<std::string> GenerateJWT(const std::string& subject) override;
  errors::Result<void> Load() override;
  errors::Result<identity::PKey> PrivateKey() override;
  errors::Result<std::string> PrivatePem() override;
  errors::Result<identity::PKey> PublicKey() override;
  errors::Result<std::string> PublicPem() override;

  // The key file's full path.
  std::string KeyFilePath() const;

 private:
  errors::Result<identity::PKey> privateKeyLocked();
  std::chrono::system_clock::time_point now() const;

  const std::string key_path_;
  const std::string private_key_file_;
  const std::string certificate_domain_;
  const Clock now_;

  std::mutex mu_;                             // guards the two fields below
  std::optional<PemBlock> private_key_;       // the key file's block as read
  identity::PKey private_key_parsed_;         // parsed on first use
};

// A handler over dir/file whose certificate requests end in certificateDomain
// (CERTIFICATE_DOMAIN). No disk access; an error when the directory or the file
// is empty.
errors::Result<std::shared_ptr<KeyHandler>> CreateKeyHandler(const std::string& localRegistrationPath,
                                                             const std::string& privateKeyFile,
                                                             const std::string& certificateDomain);

// Reads and decodes the first PEM block of the key file. A missing file gives
// PrivateKeyNotFoundError.
errors::Result<PemBlock> loadPEMFromDisk(const std::string& path);

}  // namespace vexo::persistent_identity
