/*
 * Writes bytes as lowercase hex and text as escaped XML. Digests from OpenSSL and random bytes
 * both go through Hex as a view of their raw buffer.
 */
#include "tests/fakes/encoding.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

namespace vexo::fakes {

namespace {

std::string DigestHex(std::string_view data, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, md, nullptr);
  // Only the bytes EVP_Digest reports are encoded: 16 for MD5, giving 32 digits, and 32 for
  // SHA-256, giving 64.
  return Hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Where char is signed, 0x80 and above would be negative and index before the table; as
    // unsigned, 0xAF gives digits 10 and 15, "af".
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

std::string MD5Hex(std::string_view data) { return DigestHex(data, EVP_md5()); }

std::string SHA256Hex(std::string_view data) { return DigestHex(data, EVP_sha256()); }

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  return Hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::string XMLEscape(std::string_view s) {
  std::string out;
  // A single pass, so the ampersand of an entity just written is not escaped again.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string XMLAttr(const char* name, const std::string& value) {
  return std::string(" ") + name + "=\"" + XMLEscape(value) + "\"";
}

}  // namespace vexo::fakes
