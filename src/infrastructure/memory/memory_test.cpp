/*
 * Runs GetMemoryInfo over small tables written to a temporary file, then over an over-long line, a
 * missing file and the running system's own table.
 */
#include "src/infrastructure/memory/memory.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "lib/platform/files/files.h"
#include "tests/support/temp_dir.h"

namespace vexo::memory {
namespace {

TEST(MemoryInfo, KilobyteFiguresBecomeBytes) {
  support::TempDir tmp("vexo-mem");
  const std::string dir = tmp.path();
  const std::string path = dir + "/meminfo";
  struct Case {
    std::string name, table;
    uint64_t total, available;  // 0, 0: the parse error
  };
  // The unit column is ignored: 1000 becomes 1000 * 1024 = 1024000 with or without "kB".
  const std::vector<Case> cases = {
      {"usual", "MemTotal:        1000 kB\nMemFree:  20 kB\nMemAvailable:     500 kB\n", 1024000, 512000},
      {"no colon, no unit", "MemTotal 4\nMemAvailable 2\n", 4096, 2048},
      {"unreadable values skipped", "MemTotal: lots kB\nMemTotal: 8 kB\nMemAvailable: -1 kB\nMemAvailable: 3 kB\n",
       8192, 3072},
      {"first figures win once both are set", "MemTotal: 8\nMemAvailable: 3\nMemTotal: 9\n", 8192, 3072},
      {"one colon only", "MemTotal:: 8\nMemAvailable: 3\n", 0, 0},
      {"no MemAvailable", "MemTotal: 1000 kB\nMemFree: 20 kB\n", 0, 0},
      {"MemAvailable 0", "MemTotal: 1000 kB\nMemAvailable: 0 kB\n", 0, 0},
      {"empty", "", 0, 0},
      {"one-field lines", "MemTotal:\nMemAvailable:\n", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same path, which works because nothing is cached between calls.
    ASSERT_TRUE(files::WriteFileAtomic(path, c.table, 0644));
    auto info = GetMemoryInfo(path);
    // A failed result holds no figures, so the loop moves on before they are read.
    if (c.total == 0) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().What(), "could not parse /proc/meminfo");
      continue;
    }
    ASSERT_TRUE(info) << info.error().What();
    EXPECT_EQ(info->BytesTotal, c.total);
    EXPECT_EQ(info->BytesAvailable, c.available);
  }

  // The 70000-byte line stands between the two figures on purpose: MemAvailable is still being
  // sought when it is met. After both figures it would go unnoticed.
  ASSERT_TRUE(files::WriteFileAtomic(path, "MemTotal: 8\n" + std::string(70000, 'x') + "\nMemAvailable: 3\n", 0644));
  auto long_line = GetMemoryInfo(path);
  ASSERT_FALSE(long_line);
  EXPECT_EQ(long_line.error().What(), "bufio.Scanner: token too long");

  auto missing = GetMemoryInfo(dir + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "open " + dir + "/none: no such file or directory");
  std::filesystem::remove_all(dir);

  // The default path needs a kernel that provides /proc/meminfo with both figures, so only a
  // non-zero total can be expected here.
  auto real = GetMemoryInfo();
  ASSERT_TRUE(real) << real.error().What();
  EXPECT_GT(real->BytesTotal, 0u);
}

}  // namespace
}  // namespace vexo::memory
