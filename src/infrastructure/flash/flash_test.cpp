/*
 * Checks the flash figures against real statfs calls and mount tables written to a temporary
 * directory. Sizes come from the file system that holds that directory, so they are compared with
 * a second statfs or with bounds, not with fixed numbers. The file-system type comes from the
 * fixture table and can be checked exactly, except where the process's own table is read.
 */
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

// The table in the form of /proc/self/mountinfo: id, parent, device, root,
// mount point, options, optional fields, "-", type, source, super options.
TEST(FlashInfo, SizesFromTheFileSystemAndTypeFromTheMountTable) {
  TempDir tmp;
  const std::string mounts = tmp.path() + "/mounts";
  // The temporary directory is listed twice, ext4 first and ubifs last, so the later line must
  // win. The "odd" line has too few fields and must be passed over without ending the search.
  ASSERT_TRUE(files::WriteFileAtomic(mounts,
                                     "22 1 0:2 / / rw - rootfs rootfs rw\n"
                                     "odd\n"
                                     "30 22 8:1 / /usr/local/packages rw,relatime - ext4 /dev/a rw\n"
                                     "31 22 8:2 / " + tmp.path() + " rw,relatime shared:1 - ext4 /dev/b rw\n"
                                     "32 31 0:25 / " + tmp.path() + " rw,relatime - ubifs /dev/ubi0_1 rw\n",
                                     0644));
  auto info = GetFlashInfo({tmp.path(), mounts});
  ASSERT_TRUE(info) << info.error().What();
  EXPECT_EQ(info->FileSystem, "ubifs") << "the one on top of the stack, whose sizes statfs gives";
  struct statfs st {};
  ASSERT_EQ(::statfs(tmp.path().c_str(), &st), 0);
  // Total blocks and block size stay the same between the two calls, while free space can change,
  // so that is only bounded.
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
  // Longer than 64 KiB, so a reader with a line buffer of that size would lose the entry next to
  // it.
  const std::string longLine(70000, 'x');
  const std::string ext4 = "30 22 8:1 / /usr/local rw - ext4 /dev/a rw\n";
  // The mount point must match exactly: "/usr/local/" with its final slash and "/usr/local\040",
  // where \040 is the table's escape for a blank, are both different from "/usr/local".
  const std::vector<Case> cases = {
      {"no line for the mount point", "30 22 8:1 / /usr rw - ext4 /dev/a rw\n", "Unknown"},
      {"too few fields", "30 22 8:1 / /usr/local\n", "Unknown"},
      {"prefix only", "30 22 8:1 / /usr/local/ rw - ext4 /dev/a rw\n", "Unknown"},
      {"no type after the options", "30 22 8:1 / /usr/local rw shared:1 master:2\n", "Unknown"},
      {"a mount point named with an escaped blank", "30 22 8:1 / /usr/local\\040 rw - ext4 /dev/a rw\n", "Unknown"},
      {"the last of two stacked wins", "30 22 8:1 / /usr/local rw - vfat /dev/a rw\n" + ext4, "ext4"},
      {"no final newline", "30 22 0:25 / /usr/local rw - ubifs /dev/ubi0 rw", "ubifs"},
      {"a long line before it", longLine + "\n" + ext4, "ext4"},
      {"a long line after it", ext4 + longLine + "\n", "ext4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the table of the one before at the same path.
    ASSERT_TRUE(files::WriteFileAtomic(mounts, c.table, 0644));
    EXPECT_EQ(flashFileSystem(mounts, "/usr/local"), c.want);
  }
  EXPECT_EQ(flashFileSystem(tmp.path() + "/missing", "/usr/local"), "Unknown");
  // A missing table costs only the type; the sizes still come from statfs.
  auto info = GetFlashInfo({tmp.path(), tmp.path() + "/missing"});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->FileSystem, "Unknown");
  EXPECT_GT(info->BytesTotal, 0u);
}

// By default the process's own table: its root is always in it.
TEST(FlashInfo, TheProcessTableByDefault) {
  // Only the mount point is changed, so mounts keeps its default table.
  Sources root;
  root.mount_point = "/";
  auto info = GetFlashInfo(root);
  ASSERT_TRUE(info) << info.error().What();
  EXPECT_NE(info->FileSystem, "Unknown");
}

TEST(FlashInfo, MissingMountPointIsAnError) {
  // statfs fails before the table is looked at, and the message carries the path and the system's
  // text for the error.
  auto info = GetFlashInfo({"/nonexistent-vexo", std::string(files::kMountTable)});
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().What(), "failed to stat /nonexistent-vexo: no such file or directory");
}

}  // namespace
}  // namespace vexo::flash
