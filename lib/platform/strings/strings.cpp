#include "lib/platform/strings/strings.h"

#include <limits>

#include "lib/platform/format/format.h"

namespace vexo::strings {

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}


std::string EscapeXML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string Hex(std::span<const unsigned char> bytes, std::string_view sep) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * (2 + sep.size()));
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.append(sep);
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

errors::Result<int64_t> Atoi(std::string_view s) {
  const auto syntax = [&] { return errors::Fail(format::Errorf("strconv.Atoi: parsing %q: invalid syntax", std::string(s))); };
  const auto range = [&] { return errors::Fail(format::Errorf("strconv.Atoi: parsing %q: value out of range", std::string(s))); };
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return syntax();
  // Read left to right as an unsigned magnitude, and the first fault found
  // wins: a byte that is no digit is a syntax error; a magnitude that passes
  // 2^64 - 1 is out of range at once, whatever follows; one that fits but not
  // in int64 is out of range once all of it has been read.
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return syntax();
    const auto d = static_cast<uint64_t>(c - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return range();
    n = n * 10 + d;
  }
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  if (neg) {
    if (n > kMinMagnitude) return range();
    return n == kMinMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  }
  if (n >= kMinMagnitude) return range();
  return static_cast<int64_t>(n);
}

}  // namespace vexo::strings
