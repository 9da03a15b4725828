/*
 * Checks values by length and by character set, and escapes text for use in a URL path. Each check
 * stops at the first broken rule and reports it through Bad, which names the value and the reason.
 * Length is tested before the characters, so an oversized value is refused without being scanned.
 */
#include "lib/httplib/cloudvalue/cloudvalue.h"

#include "lib/platform/format/format.h"

namespace vexo::cloudvalue {

namespace {

// Spells out the ASCII ranges, so the result does not depend on the locale as isalnum would.
// PathSegment uses the same set, so an id that passed CheckID comes out of it unchanged.
bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}
// Leaves out space, DEL, control characters and bytes from 0x80 up, so a value that passes cannot
// break a header line.
bool Visible(unsigned char c) { return c > 0x20 && c < 0x7f; }

// The value itself is never quoted back: it may be huge or hold a secret.
errors::Result<void> Bad(std::string_view what, std::string_view why) {
  return errors::Fail(errors::Error::New(Sprintf("invalid %s from the cloud: %s", std::string(what), std::string(why))));
}

errors::Result<void> CheckLength(std::string_view what, std::string_view value, size_t max) {
  // The limit itself is allowed: an id of 64 bytes passes and one of 65 fails.
  if (value.size() > max) return Bad(what, Sprintf("%d bytes, at most %d allowed", value.size(), max));
  return {};
}

}  // namespace

errors::Result<void> CheckID(std::string_view what, std::string_view value) {
  if (value.empty()) return Bad(what, "empty");
  if (auto r = CheckLength(what, value, kMaxIDBytes); !r) return r;
  // Dots pass the character test below, but as whole path segments these two mean the current and
  // the parent directory.
  if (value == "." || value == "..") return Bad(what, "a relative path name");
  for (unsigned char c : value) {
    if (!Unreserved(c)) return Bad(what, "characters other than letters, digits and \"-._~\"");
  }
  return {};
}

errors::Result<void> CheckToken(std::string_view what, std::string_view value) {
  if (value.empty()) return Bad(what, "empty");
  if (auto r = CheckLength(what, value, kMaxTokenBytes); !r) return r;
  for (unsigned char c : value) {
    if (!Visible(c)) return Bad(what, "characters other than visible ASCII");
  }
  return {};
}

errors::Result<void> CheckHost(std::string_view what, std::string_view value) {
  if (auto r = CheckLength(what, value, kMaxHostBytes); !r) return r;
  for (unsigned char c : value) {
    // Colon and brackets admit ports and IPv6 literals such as "[::1]:443"; a slash or "@" is
    // refused.
    if (!(Unreserved(c) || c == ':' || c == '[' || c == ']')) return Bad(what, "not a host name with a port");
  }
  return {};
}

errors::Result<void> CheckLink(std::string_view what, std::string_view value) {
  if (auto r = CheckLength(what, value, kMaxLinkBytes); !r) return r;
  for (unsigned char c : value) {
    if (!Visible(c)) return Bad(what, "characters other than visible ASCII");
  }
  return {};
}

errors::Result<void> CheckPEM(std::string_view what, std::string_view value) {
  if (auto r = CheckLength(what, value, kMaxPEMBytes); !r) return r;
  for (unsigned char c : value) {
    if (!(c == '\n' || c == '\r' || (c >= 0x20 && c < 0x7f))) return Bad(what, "not PEM text");
  }
  return {};
}

std::string PathSegment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // The bytes must be unsigned: a negative char shifted right would index before the start of
  // kHex.
  for (unsigned char c : value) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: "/" is 0x2F and becomes "%2F". A multi-byte UTF-8 character is escaped
      // byte by byte.
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

}  // namespace vexo::cloudvalue
