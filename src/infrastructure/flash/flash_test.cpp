#include "src/infrastructure/flash/flash.h"

#include <sys/vfs.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "lib/platform/files/files.h"
#include "tests/support/temp_dir.h"

namespace vexo::flash {
namespace {

using support::TempDir;

TEST(FlashInfo, SizesFromTheFileSystemAndTypeFromTheMountTable) {
  TempDir tmp;
  const std::string mounts = tmp.path() + "/mounts";
  ASSERT_TRUE(files::WriteFileAtomic(mounts,
                                     "rootfs / rootfs rw 0 0\n"
                                     "odd\n"
                                     "/dev/a /usr/local/packages ext4 rw 0 0\n"
                                     "/dev/ubi0_1 " + tmp.path() + "\tubifs  rw,relatime 0 0\n"
                                     "/dev/b " + tmp.path() + " ext4 rw 0 0\n",
                                     0644));
  auto info = GetFlashInfo({tmp.path(), mounts});
  ASSERT_TRUE(info) << info.error().What();
  EXPECT_EQ(info->FileSystem, "ubifs");
  struct statfs st {};
  ASSERT_EQ(::statfs(tmp.path().c_str(), &st), 0);
  EXPECT_EQ(info->BytesTotal, static_cast<uint64_t>(st.f_blocks) * st.f_bsize);
  EXPECT_GT(info->BytesTotal, 0u);
  EXPECT_LE(info->BytesAvailable, info->BytesTotal);
}

TEST(FlashInfo, MountTableEdgeCasesNeverFailTheCall) {
  TempDir tmp;
  const std::string mounts = tmp.path() + "/mounts";
  struct Case {
    std::string name, table, want;
  };
  const std::string longLine(70000, 'x');
  const std::vector<Case> cases = {
      {"no line for the mount point", "/dev/a /usr ext4 rw 0 0\n", "Unknown"},
      {"too few fields", "/dev/a /usr/local ext4\n", "Unknown"},
      {"prefix only", "/dev/a /usr/local/ ext4 rw 0 0\n", "Unknown"},
      {"first of two wins", "/dev/a /usr/local vfat rw 0 0\n/dev/b /usr/local ext4 rw 0 0\n", "vfat"},
      {"no final newline", "/dev/a /usr/local ubifs rw 0 0", "ubifs"},
      {"a line too long before it", longLine + "\n/dev/a /usr/local ext4 rw 0 0\n", "Unknown"},
      {"a line too long after it", "/dev/a /usr/local ext4 rw 0 0\n" + longLine + "\n", "ext4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(files::WriteFileAtomic(mounts, c.table, 0644));
    EXPECT_EQ(flashFileSystem(mounts, "/usr/local"), c.want);
  }
  EXPECT_EQ(flashFileSystem(tmp.path() + "/missing", "/usr/local"), "Unknown");
  auto info = GetFlashInfo({tmp.path(), tmp.path() + "/missing"});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->FileSystem, "Unknown");
  EXPECT_GT(info->BytesTotal, 0u);
}

TEST(FlashInfo, MissingMountPointIsAnError) {
  auto info = GetFlashInfo({"/nonexistent-vexo", "/proc/mounts"});
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().What(), "failed to stat /nonexistent-vexo: no such file or directory");
}

}  // namespace
}  // namespace vexo::flash
