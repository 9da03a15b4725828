/*
 * Scans a meminfo table line by line until both figures are non-zero, and fails if the text ends
 * first.
 */
#include "src/infrastructure/memory/memory.h"

#include <charconv>
#include <sstream>
#include <string_view>

#include "lib/platform/files/files.h"

namespace vexo::memory {

namespace {

// Longest line accepted, without its newline: 65535 bytes.
constexpr size_t kMaxLine = 64 * 1024 - 1;

bool ParseUint(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  // An unsigned from_chars takes no sign, and the end check refuses trailing characters, so "-1"
  // and "8kB" both fail.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

errors::Result<MemoryInfo> GetMemoryInfo(const std::string& meminfoPath) {
  auto text = files::ReadFile(meminfoPath);
  if (!text) return errors::Fail(text.error());
  MemoryInfo info;
  size_t start = 0;
  // Once both figures are set, the rest is not looked at, not even an over-long line.
  while (start < text->size() && (info.BytesTotal == 0 || info.BytesAvailable == 0)) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    if (end - start > kMaxLine) return errors::Fail(errors::Error::New("bufio.Scanner: token too long"));
    std::istringstream line(text->substr(start, end - start));
    start = end + 1;
    std::string name, value;
    if (!(line >> name >> value)) continue;
    // Only one colon is dropped: "MemTotal::" becomes "MemTotal:" and matches nothing.
    if (!name.empty() && name.back() == ':') name.pop_back();
    uint64_t kib = 0;
    if (!ParseUint(value, kib)) continue;
    if (name == "MemTotal") info.BytesTotal = kib * 1024;
    else if (name == "MemAvailable") info.BytesAvailable = kib * 1024;
  }
  if (info.BytesTotal == 0 || info.BytesAvailable == 0) {
    return errors::Fail(errors::Error::New("could not parse /proc/meminfo"));
  }
  return info;
}

}  // namespace vexo::memory
