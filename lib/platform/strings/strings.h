// Small ASCII text helpers that several packages need: the camera and the cloud
// send keywords and statuses whose case and surrounding blanks do not matter.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/errors/error.h"

namespace vexo::strings {

// The text with ASCII letters in lower case; other bytes unchanged.
std::string ToLower(std::string_view s);

// The text without leading and trailing ASCII white space (" \t\r\n\v\f"): a
// view into s, valid as long as s is. Other bytes, UTF-8 spaces included, stay.
std::string_view TrimSpace(std::string_view s);

// The parts with sep between each two of them ("" for none).
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// True when a and b are equal with ASCII letters compared case-insensitively;
// other bytes must match exactly. Inline: header lookups call it per entry.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The bytes as lowercase hexadecimal, two digits a byte, with sep between each
// two bytes ("" for none): digests, serial numbers, hardware addresses ("0a:1b").
std::string Hex(std::span<const unsigned char> bytes, std::string_view sep = {});
inline std::string Hex(std::string_view bytes, std::string_view sep = {}) {
  return Hex(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), sep);
}

// Text for an XML element or a double-quoted attribute: the five markup
// characters escaped, so a name or id cannot change the document's structure.
std::string EscapeXML(std::string_view s);

// A decimal integer: an optional "+" or "-", then one or more digits 0-9 and
// nothing else (no blanks, no base prefix, no "_"), within int64's range.
// Refused with the texts the agent's peers read, s quoted as %q quotes it:
// `strconv.Atoi: parsing "<s>": invalid syntax` for a byte that is no digit,
// `strconv.Atoi: parsing "<s>": value out of range` for digits past the range
// (read left to right, the first of the two found is told).
errors::Result<int64_t> Atoi(std::string_view s);

}  // namespace vexo::strings
