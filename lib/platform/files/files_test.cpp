#include "lib/platform/files/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace files = vexo::files;

TEST(Files, AtomicWriteReplacesWholeWithExactMode) {
  ::umask(0);
  char tmpl[] = "/tmp/vexo-files-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string p = dir + "/secret.txt";
  ASSERT_TRUE(files::WriteFileAtomic(p, "one", 0600));
  ASSERT_TRUE(files::WriteFileAtomic(p, "two", 0600));
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*files::ReadFile(p), "two");
  // No temporary file is left behind.
  int count = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) (void)e, ++count;
  EXPECT_EQ(count, 1);
  auto missing = files::ReadFile(dir + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "open " + dir + "/nope: no such file or directory");
  EXPECT_TRUE(files::IsNotExist(missing.error()));
  EXPECT_FALSE(files::WriteFileAtomic(dir + "/no/such/dir/f", "x", 0600));
  ASSERT_TRUE(files::MkdirAll(dir + "/a/b/c", 0700));
  EXPECT_TRUE(files::Exists(dir + "/a/b/c"));
  std::filesystem::remove_all(dir);
}
