/*
 * Turns the text of the mount table into an answer about one folder. The folder's path is first
 * resolved to its real form, then the table is read whole, split into lines and fields, and the
 * mount point of each usable line is compared with it. "Nothing mounted" travels as an empty
 * optional and becomes an error only for callers that require a card. Nothing is cached, so an
 * answer holds only for the moment of the read.
 */
#include "lib/platform/files/mounts.h"

#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"

namespace vexo::files {

namespace {

// The table escapes blank, tab, newline and backslash as three octal digits.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash with fewer than three characters after it is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      // The first digit stops at 3 so that the value fits a byte: \377 is 3*64 + 7*8 + 7 = 255. A
      // blank, \040, is 4*8 = 32.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The fields are views into the line, so the table's text must outlive them. Splitting comes
// before unescaping, or a blank inside a mount point would cut it in two.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) f.push_back(line.substr(start, i - start));
  }
  return f;
}

std::optional<uint64_t> Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

std::optional<Mount> MountOn(std::string_view table, std::string_view mountPoint) {
  std::optional<Mount> found;
  while (!table.empty()) {
    const size_t nl = table.find('\n');
    const std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view{} : table.substr(nl + 1);
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    const auto f = Fields(line);
    // Six fixed fields and the "-" make seven; a shorter line is skipped, not treated as an error.
    if (f.size() < 7) continue;
    if (Unescape(f[4]) != mountPoint) continue;
    const auto id = Number(f[0]);
    if (!id) continue;
    Mount m;
    m.ID = *id;
    m.Device = std::string(f[2]);
    // The number of optional fields varies, so the "-" has to be searched for: with "shared:20
    // master:3" it is field 8 and the file system type field 9. Without one, type and source stay
    // empty.
    for (size_t i = 6; i < f.size(); ++i) {
      if (f[i] != "-") continue;
      if (i + 1 < f.size()) m.FSType = Unescape(f[i + 1]);
      if (i + 2 < f.size()) m.Source = Unescape(f[i + 2]);
      break;
    }
    // The scan goes on after a match, so a later mount on the same point replaces an earlier one.
    found = std::move(m);
  }
  return found;
}

std::string ResolvedMountPoint(const std::string& path) {
  const std::string clean = CleanPath(path);
  char buf[PATH_MAX];
  if (::realpath(clean.c_str(), buf) != nullptr) return buf;
  const std::string parent = ParentDir(clean);
  // realpath fails when the last part does not exist, so the folder above is tried; if that fails
  // too, the cleaned path is the answer.
  if (::realpath(parent.c_str(), buf) == nullptr) return clean;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  const std::string base = clean.substr(clean.rfind('/') + 1);
  return JoinPath(buf, base);
}

errors::Result<std::optional<Mount>> MountNow(const std::string& mountPoint, const std::string& table) {
  auto text = ReadFile(table);
  if (!text) return errors::Fail(std::move(text).error());
  return MountOn(*text, ResolvedMountPoint(mountPoint));
}

errors::Result<Mount> RequireCard(const std::string& mountPoint, const std::string& table) {
  auto now = MountNow(mountPoint, table);
  // %w keeps the read error as the cause, so callers can still examine it.
  if (!now) return errors::Fail(format::Errorf("failed to read the mount table: %w", now.error()));
  if (!*now) return errors::Fail(format::Errorf("no SD card mounted at %s", mountPoint));
  return **now;
}

}  // namespace vexo::files
