#include "src/infrastructure/flash/flash.h"

#include <sys/vfs.h>

#include <cerrno>
#include <sstream>
#include <vector>

#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"

namespace vexo::flash {

namespace {

// Longest line the table reader takes; a longer one ends the reading.
constexpr size_t kMaxLine = 64 * 1024 - 1;

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

}  // namespace

std::string flashFileSystem(const std::string& mountsPath, const std::string& mountPoint) {
  auto text = files::ReadFile(mountsPath);
  if (!text) return "Unknown";
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    if (end - start > kMaxLine) return "Unknown";
    auto fields = Fields(text->substr(start, end - start));
    start = end + 1;
    if (fields.size() < 4) continue;
    if (fields[1] == mountPoint) return fields[2];
  }
  return "Unknown";
}

errors::Result<FlashInfo> GetFlashInfo(const Sources& sources) {
  struct statfs st {};
  if (::statfs(sources.mount_point.c_str(), &st) != 0) {
    return errors::Fail(errors::Error::New(Sprintf("failed to stat %s: %v", sources.mount_point, files::ErrnoText(errno))));
  }
  const int64_t bsize = static_cast<int64_t>(st.f_bsize);
  if (bsize <= 0) return errors::Fail(Errorf("block size must be positive: %v", bsize));
  FlashInfo info;
  info.BytesAvailable = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(bsize);
  info.BytesTotal = static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(bsize);
  info.FileSystem = flashFileSystem(sources.mounts, sources.mount_point);
  return info;
}

}  // namespace vexo::flash
