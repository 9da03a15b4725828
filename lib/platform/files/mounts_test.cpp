#include "lib/platform/files/mounts.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lib/platform/files/files.h"
#include "tests/support/temp_dir.h"

namespace vexo::files {
namespace {

namespace fs = std::filesystem;

// Lines in the kernel's form: the card's folder is a mount point only where a
// line names exactly it, and the last such line is the one on top.
TEST(MountOn, FindsTheMountOnExactlyThePoint) {
  const std::string table =
      "22 1 0:21 / / rw,relatime shared:1 - ext4 /dev/root rw\n"
      "30 22 0:26 / /var/spool/storage rw shared:9 - tmpfs tmpfs rw\n"
      "41 30 179:1 / /var/spool/storage/SD_DISK rw,noatime shared:12 - vfat /dev/mmcblk0p1 rw\n"
      "57 30 253:0 / /var/spool/storage/SD_DISK rw,noatime shared:20 master:3 - ext4 /dev/mapper/sd rw\n"
      "60 22 0:40 / /mnt/with\\040blank rw - tmpfs none rw\n"
      "61 22 0:41 / /var/spool/storage/SD_DISK2 rw - tmpfs none rw\n";
  struct Case {
    const char* point;
    std::optional<Mount> want;
  } cases[] = {
      {"/var/spool/storage/SD_DISK", Mount{57, "253:0", "ext4", "/dev/mapper/sd"}},
      {"/var/spool/storage", Mount{30, "0:26", "tmpfs", "tmpfs"}},
      {"/mnt/with blank", Mount{60, "0:40", "tmpfs", "none"}},
      {"/var/spool", std::nullopt},  // inside a mount, not its point
      {"/var/spool/storage/SD_DISK/velmora", std::nullopt},
      {"/var/spool/storage/SD_DIS", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MountOn(table, c.point), c.want) << c.point;
  }
  EXPECT_EQ(MountOn("", "/"), std::nullopt);
  EXPECT_EQ(MountOn("garbage\n41 30\n", "/"), std::nullopt);
}

// MountNow reads the table afresh at each call and resolves the mount point's
// links first, as the table names mount points by their real path.
TEST(MountNow, ReadsTheTableAtEachCallWithTheMountPointsLinksResolved) {
  support::TempDir dir;
  const fs::path real = fs::path(dir.path()) / "storage" / "SD_DISK";
  fs::create_directories(real);
  const fs::path link = fs::path(dir.path()) / "link";
  fs::create_directory_symlink(fs::path(dir.path()) / "storage", link);
  const std::string table = (fs::path(dir.path()) / "mountinfo").string();

  const std::string line = "41 30 179:1 / " + real.string() + " rw - vfat /dev/mmcblk0p1 rw\n";
  ASSERT_TRUE(WriteFileAtomic(table, line, 0644).has_value());
  auto got = MountNow((link / "SD_DISK").string(), table);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (Mount{41, "179:1", "vfat", "/dev/mmcblk0p1"}));

  ASSERT_TRUE(WriteFileAtomic(table, "22 1 0:21 / / rw - ext4 /dev/root rw\n", 0644).has_value());
  got = MountNow(real.string(), table);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, std::nullopt);

  EXPECT_FALSE(MountNow(real.string(), table + ".missing").has_value());
}

}  // namespace
}  // namespace vexo::files
