// Small ASCII text helpers that several packages need: the camera and the cloud
// send keywords and statuses whose case and surrounding blanks do not matter.
#pragma once

#include <string>
#include <string_view>

namespace vexo::strings {

// The text with ASCII letters in lower case; other bytes unchanged.
std::string ToLower(std::string_view s);

// The text without leading and trailing ASCII white space (" \t\r\n\v\f").
std::string TrimSpace(std::string_view s);

// Text for an XML element or a double-quoted attribute: the five markup
// characters escaped, so a name or id cannot change the document's structure.
std::string EscapeXML(std::string_view s);

}  // namespace vexo::strings
