// Text encodings the doubles write: lowercase hex (of bytes, of digests, of
// random bytes) and XML text and attribute values, escaped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexo::fakes {

// Two lowercase hex digits per byte.
std::string Hex(std::string_view bytes);
std::string MD5Hex(std::string_view data);
std::string SHA256Hex(std::string_view data);
// `bytes` random bytes, in hex (twice as many characters).
std::string RandomHex(size_t bytes);

// `s` with & < > " escaped, for XML text or a double-quoted attribute.
std::string XMLEscape(std::string_view s);
// ` name="value"`, the value escaped: one attribute of an XML element.
std::string XMLAttr(const char* name, const std::string& value);

}  // namespace vexo::fakes
