// Small ASCII text helpers that several packages need: the camera and the cloud
// send keywords and statuses whose case and surrounding blanks do not matter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// Text for an XML element or a double-quoted attribute: the five markup
// characters escaped, so a name or id cannot change the document's structure.
std::string EscapeXML(std::string_view s);

}  // namespace vexo::strings
