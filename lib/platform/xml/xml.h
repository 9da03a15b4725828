// Reading the camera's XML answers by local names: its SOAP and list answers
// put elements and attributes under prefixes that vary between firmware
// versions, so lookups ignore the prefix.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "lib/platform/errors/error.h"

namespace vexo::xml {

// The local part of an element or attribute name ("ns:recording" -> "recording").
std::string_view LocalName(std::string_view name);

// The first child element whose local name is `local`; an empty node when none
// (or when parent is empty), so lookups chain.
pugi::xml_node Child(const pugi::xml_node& parent, std::string_view local);

// The value of the first attribute whose local name is `local`, whatever its
// prefix ("xsi" finds "xmlns:xsi"); "" when none.
std::string Attr(const pugi::xml_node& node, std::string_view local);

// How much tree one camera answer may build. The parser spends about 64 bytes on
// every node (element, text, comment) and 40 on every attribute whatever their
// text, so a short answer of tiny elements costs many times its size; these
// bounds keep the tree of any answer within 12 MiB, and stand well above the
// largest real answers (tens of thousands of elements, a few attributes each).
struct Limits {
  size_t nodes = 100'000;
  size_t attributes = 150'000;
};

// Refuses a text whose tree would exceed the limits ("camera document too dense:
// more than 100000 nodes"), counting without building anything. The count is an
// upper bound of what the parser keeps with these options (comments, character
// data and processing instructions only when they are kept; text runs that are
// only white space never): a document type declaration or a byte 0 (a UTF-16 or
// UTF-32 text) make every '<' count twice and every '=' once instead.
errors::Result<void> CheckDensity(std::string_view text, const Limits& limits = {},
                                  unsigned options = pugi::parse_default);

// Parses text into doc once it passes CheckDensity; a refusal leaves doc empty.
// Parse errors come back as pugixml's result; a refusal as the error.
errors::Result<pugi::xml_parse_result> Load(pugi::xml_document& doc, std::string_view text,
                                            unsigned options = pugi::parse_default,
                                            pugi::xml_encoding encoding = pugi::encoding_auto,
                                            const Limits& limits = {});
// The same, parsing within buffer itself rather than a copy of it: the
// document's names and values point into buffer, which must outlive doc.
errors::Result<pugi::xml_parse_result> LoadInPlace(pugi::xml_document& doc, std::string& buffer,
                                                   unsigned options = pugi::parse_default,
                                                   pugi::xml_encoding encoding = pugi::encoding_auto,
                                                   const Limits& limits = {});

}  // namespace vexo::xml
