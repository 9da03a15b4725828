/*
 * Turns the text of an environment file into a map of variables and adds those to the process
 * environment. ParseEnvFile walks the text with one position that the value parser also moves
 * forward, past the value and its line, so each pass of the loop begins at a fresh line. Any
 * malformed line abandons the whole map, and LoadEnvFile sets variables only once the complete
 * text has parsed.
 */
#include "src/cmd/envfile.h"

#include <cstdlib>

#include "lib/platform/files/files.h"

namespace vexo::cmd {

namespace {

// The newline is not included: skipping blanks after KEY= must stop at the line end, or an empty
// value would take the next line as its own.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// Parses one value starting at text[pos] (after the separator and any blanks);
// advances pos past the value and the rest of its (last) line.
std::optional<std::string> ParseValue(std::string_view text, size_t& pos) {
  if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) {
    const char quote = text[pos++];
    std::string out;
    while (pos < text.size()) {
      char c = text[pos++];
      // An escaped double quote never gets here, because the branch below consumes the backslash
      // together with the character after it.
      if (c == quote) {
        // Only blanks or a comment may follow on the line.
        size_t eol = text.find('\n', pos);
        std::string_view rest = Trim(text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos));
        if (!rest.empty() && rest.front() != '#') return std::nullopt;
        pos = eol == std::string_view::npos ? text.size() : eol + 1;
        return out;
      }
      if (quote == '"' && c == '\\' && pos < text.size()) {
        char e = text[pos++];
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case '\\': out += '\\'; break;
          case '"': out += '"'; break;
          case '$': out += '$'; break;
          default:
            // An unknown escape keeps its backslash, so \q stays two characters.
            out += '\\';
            out += e;
        }
        continue;
      }
      out += c;
    }
    return std::nullopt;  // unterminated quote
  }
  size_t eol = text.find('\n', pos);
  std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
  pos = eol == std::string_view::npos ? text.size() : eol + 1;
  // An inline comment starts at a "#" after white space.
  for (size_t i = 1; i < line.size(); i++) {
    // In value # note the # at index 6 follows a blank, so the line is cut there and trimmed to
    // value; a#b stays whole.
    if (line[i] == '#' && IsSpace(line[i - 1])) {
      line = line.substr(0, i);
      break;
    }
  }
  return std::string(Trim(line));
}

}  // namespace

std::optional<std::map<std::string, std::string>> ParseEnvFile(std::string_view text) {
  std::map<std::string, std::string> vars;
  size_t pos = 0;
  while (pos < text.size()) {
    // Skip blank lines and leading white space.
    while (pos < text.size() && (IsSpace(text[pos]) || text[pos] == '\n')) pos++;
    if (pos >= text.size()) break;
    if (text[pos] == '#') {
      size_t eol = text.find('\n', pos);
      pos = eol == std::string_view::npos ? text.size() : eol + 1;
      continue;
    }
    if (text.substr(pos, 7) == "export " || text.substr(pos, 7) == "export\t") {
      pos += 7;
      while (pos < text.size() && IsSpace(text[pos])) pos++;
    }
    size_t key_start = pos;
    while (pos < text.size() && IsKeyChar(text[pos])) pos++;
    std::string key(text.substr(key_start, pos - key_start));
    while (pos < text.size() && IsSpace(text[pos])) pos++;
    // BAD KEY=1 fails here: the key ends at the blank and the next character is K, not a
    // separator.
    if (key.empty() || pos >= text.size() || (text[pos] != '=' && text[pos] != ':')) return std::nullopt;
    pos++;
    while (pos < text.size() && IsSpace(text[pos])) pos++;
    auto value = ParseValue(text, pos);
    if (!value) return std::nullopt;
    // A key given twice keeps its later value.
    vars[key] = *value;
  }
  return vars;
}

void LoadEnvFile(const std::string& path) {
  auto text = files::ReadFile(path);
  if (!text) return;
  auto vars = ParseEnvFile(*text);
  if (!vars) return;
  for (const auto& [key, value] : *vars) {
    ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
  }
}

}  // namespace vexo::cmd
