// Reading the camera's XML answers by local names: its SOAP and list answers
// put elements and attributes under prefixes that vary between firmware
// versions, so lookups ignore the prefix.
#pragma once

#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace vexo::xml {

// The local part of an element or attribute name ("ns:recording" -> "recording").
std::string_view LocalName(std::string_view name);

// The first child element whose local name is `local`; an empty node when none
// (or when parent is empty), so lookups chain.
pugi::xml_node Child(const pugi::xml_node& parent, std::string_view local);

// The value of the first attribute whose local name is `local`, whatever its
// prefix ("xsi" finds "xmlns:xsi"); "" when none.
std::string Attr(const pugi::xml_node& node, std::string_view local);

}  // namespace vexo::xml
