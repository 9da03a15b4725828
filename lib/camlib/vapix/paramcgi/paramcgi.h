// Reading the camera's parameter lists: the answers of param.cgi's list action,
// one "name=value" line per parameter. Every reader of such an answer reads it
// here, so that each rule below holds wherever a parameter is read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::paramcgi {

// One "name=value" line, views into the answer.
struct Entry {
  std::string_view Name;
  std::string_view Value;
};

// Every line of the answer (split at line feeds) that holds "=" after its start,
// in answer order: the text before the first "=" is the name and everything after
// it the value ("=" included); neither is trimmed, a name keeps any "root." prefix
// it came with, and a value may be empty. Other lines (blank, without "=", or
// starting with "=", such as the camera's "# Error: ..." lines) are skipped.
std::vector<Entry> Entries(std::string_view answer);

// The entries by name; a later line with the same name wins.
std::map<std::string, std::string> Map(std::string_view answer);

// The value of the first entry whose name, with surrounding white space removed,
// is `name` (compared whole), with its own surrounding white space removed; none
// when no entry has that name.
std::optional<std::string_view> Find(std::string_view answer, std::string_view name);

// An answer for one parameter read whole: Text is the answer with every line feed
// removed; Value is Text from its first "=" up to the next "=" (or the end), not
// trimmed, and none when Text holds no "=".
struct Single {
  std::string Text;
  std::optional<std::string> Value;
};
Single ReadSingle(std::string_view answer);

}  // namespace vexo::paramcgi
