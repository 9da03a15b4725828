/*
 * Fills 16 bytes from OpenSSL's generator, overwrites six bits with the version and variant, and
 * prints hyphenated hex, leaving 122 random bits.
 */
#include "lib/platform/uuid/uuid.h"

#include <stdexcept>

#include <openssl/rand.h>

#include "lib/platform/strings/strings.h"

namespace vexo::uuid {

std::string NewV4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a UUID");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  // Only the top two bits are forced: 0xff becomes 0xbf, 0x00 becomes 0x80.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::span<const unsigned char> all(b);
  return strings::Hex(all.subspan(0, 4)) + '-' + strings::Hex(all.subspan(4, 2)) + '-' + strings::Hex(all.subspan(6, 2)) +
         '-' + strings::Hex(all.subspan(8, 2)) + '-' + strings::Hex(all.subspan(10, 6));
}

}  // namespace vexo::uuid
