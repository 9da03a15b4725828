/*
 * Joins two sources: statfs gives the sizes and the mount table gives the type. A failed statfs or
 * a bad block size fails the call, but an unreadable or unmatched table only makes the type
 * "Unknown".
 */
#include "src/infrastructure/flash/flash.h"

#include <sys/vfs.h>

#include <cerrno>

#include "lib/platform/files/files.h"
#include "lib/platform/files/mounts.h"
#include "lib/platform/format/format.h"

namespace vexo::flash {

std::string flashFileSystem(const std::string& mountsPath, const std::string& mountPoint) {
  auto text = files::ReadFile(mountsPath);
  if (!text) return "Unknown";
  const auto mount = files::MountOn(*text, mountPoint);
  if (!mount || mount->FSType.empty()) return "Unknown";
  return mount->FSType;
}

errors::Result<FlashInfo> GetFlashInfo(const Sources& sources) {
  struct statfs st {};
  if (::statfs(sources.mount_point.c_str(), &st) != 0) {
    return errors::Fail(errors::Error::New(Sprintf("failed to stat %s: %v", sources.mount_point, files::ErrnoText(errno))));
  }
  const int64_t bsize = static_cast<int64_t>(st.f_bsize);
  // Checked while signed, since a negative size would turn into a huge one when cast to unsigned
  // below.
  if (bsize <= 0) return errors::Fail(Errorf("block size must be positive: %v", bsize));
  FlashInfo info;
  // Widened before multiplying: 2,000,000 blocks of 4096 bytes are 8,192,000,000, too many for 32
  // bits.
  info.BytesAvailable = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(bsize);
  info.BytesTotal = static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(bsize);
  info.FileSystem = flashFileSystem(sources.mounts, sources.mount_point);
  return info;
}

}  // namespace vexo::flash
