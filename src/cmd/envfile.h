// The optional environment file read before anything else of the configuration.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::cmd {

// Parses the text of an environment file:
//   KEY=VALUE lines (also "KEY: VALUE"), an optional "export " prefix, blank lines
//   and "#" comment lines; values may be single-quoted (taken as written) or
//   double-quoted (\n, \t, \r, \\, \" and \$ escapes); an unquoted value ends at
//   " #" (an inline comment) and is trimmed.
// Keys are letters, digits, "_", "." and "-". Returns nullopt when any line is
// malformed, so a broken file sets nothing at all.
std::optional<std::map<std::string, std::string>> ParseEnvFile(std::string_view text);

// Reads the file and adds its variables to the process environment, leaving every
// variable that is already set (even to the empty text) as it is. A missing,
// unreadable or malformed file is ignored without a message.
void LoadEnvFile(const std::string& path);

}  // namespace vexo::cmd
