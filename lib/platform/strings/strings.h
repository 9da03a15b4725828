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

}  // namespace vexo::strings
