// Challenge parsing takes text straight from the network: it must never crash, and
// whatever it accepts must be safe to put back into an Authorization header.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/camlib/digest/digest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto challenge = vexo::digest::NewChallenge(text);
  if (!challenge) return 0;
  vexo::digest::Credentials c;
  c.Username = "root";
  c.Password = "pw";
  c.Realm = challenge->Realm;
  c.Nonce = challenge->Nonce;
  c.Opaque = challenge->Opaque;
  c.Algorithm = challenge->Algorithm;
  c.DigestURI = "/axis-cgi/param.cgi";
  std::string header = c.Build("GET");
  if (header.find_first_of("\r\n") != std::string::npos) __builtin_trap();
  return 0;
}
