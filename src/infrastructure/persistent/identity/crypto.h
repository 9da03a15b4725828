// Small OpenSSL helpers of the device identity: PEM blocks, PKCS #1 key forms,
// base64url and RS256 signatures. OpenSSL stays out of the callers' headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

#include "lib/platform/errors/error.h"
#include "src/interface/identity/identity.h"

namespace vexo::persistent_identity {

// One PEM block: its type label ("RSA PRIVATE KEY"), any header lines as read,
// and the decoded bytes.
struct PemBlock {
  std::string type;
  std::string headers;
  std::string bytes;
};

// The first PEM block of the text; nullopt when there is none (text before the
// block is skipped, as is anything after it).
std::optional<PemBlock> DecodePEM(std::string_view text);
// A block as PEM text: BEGIN line, base64 in 64-character lines, END line, each
// ending in a newline.
std::string EncodePEM(std::string_view type, std::string_view der);

// A fresh RSA key of `bits` bits (public exponent 65537) from the secure random source.
errors::Result<identity::PKey> GenerateRSAKey(int bits);
// PKCS #1 RSAPrivateKey DER of the key, and back. The parse refuses any other
// form (PKCS #8, EC keys, trailing bytes).
errors::Result<std::string> MarshalPKCS1PrivateKey(const identity::PKey& key);
errors::Result<identity::PKey> ParsePKCS1PrivateKey(std::string_view der);
// PKCS #1 RSAPublicKey DER of the key's public half, and back.
errors::Result<std::string> MarshalPKCS1PublicKey(const identity::PKey& key);
errors::Result<identity::PKey> ParsePKCS1PublicKey(std::string_view der);

// Base64url without padding (RFC 7515).
std::string Base64URL(std::string_view data);
// RSASSA-PKCS1-v1_5 with SHA-256 over data.
errors::Result<std::string> SignRS256(const identity::PKey& key, std::string_view data);

// The last OpenSSL error as text ("" when its queue is empty); clears the queue.
std::string OpenSSLErrorText();

}  // namespace vexo::persistent_identity
