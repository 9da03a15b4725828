/*
 * Splits parameter answers into names and values. Map and Find are built on Entries and so skip
 * the same lines, while ReadSingle scans the whole answer by its own rule. Entries and Find return
 * views, so the answer's text must outlive their results.
 */
#include "lib/camlib/vapix/paramcgi/paramcgi.h"

#include "lib/platform/strings/strings.h"

namespace vexo::paramcgi {

std::vector<Entry> Entries(std::string_view answer) {
  std::vector<Entry> out;
  std::string_view rest = answer;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // Without a further line feed the rest becomes empty, which ends the loop after this last
    // line.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.push_back({line.substr(0, eq), line.substr(eq + 1)});
  }
  return out;
}

std::map<std::string, std::string> Map(std::string_view answer) {
  std::map<std::string, std::string> out;
  for (const Entry& e : Entries(answer)) out[std::string(e.Name)] = std::string(e.Value);
  return out;
}

std::optional<std::string_view> Find(std::string_view answer, std::string_view name) {
  for (const Entry& e : Entries(answer)) {
    if (strings::TrimSpace(e.Name) == name) return strings::TrimSpace(e.Value);
  }
  return std::nullopt;
}

Single ReadSingle(std::string_view answer) {
  Single out;
  out.Text.reserve(answer.size());
  for (char c : answer) {
    if (c != '\n') out.Text += c;
  }
  const size_t eq = out.Text.find('=');
  if (eq == std::string::npos) return out;
  const size_t next = out.Text.find('=', eq + 1);
  // For "root.R=5=6" eq is 6 and next is 8, so one character, "5", is taken.
  out.Value = out.Text.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
  return out;
}

}  // namespace vexo::paramcgi
