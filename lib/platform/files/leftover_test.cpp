// A writer killed in the middle of a whole-file write leaves the old file or
// the new one, and a temporary file that the next start removes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/platform/files/files.h"
#include "tests/support/temp_dir.h"

namespace files = vexo::files;

namespace {

std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink()) out.push_back(e.path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(Leftovers, AWriterKilledBetweenWriteAndRenameLeavesNothingAfterTheNextStart) {
  vexo::support::TempDir tmp("vexo-leftover");
  const std::string dir = tmp.path() + "/registration";
  ASSERT_TRUE(files::MkdirAll(dir, 0777));
  const std::string path = dir + "/password.txt";
  const std::string old_text(1 << 20, 'o');
  const std::string new_text(1 << 20, 'n');
  ASSERT_TRUE(files::WriteFileAtomic(path, old_text, 0600));

  // The child rewrites the file without end; it is killed while one of its
  // temporary files exists (each write fsyncs a MiB, so that is most of the time).
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) (void)files::WriteFileAtomic(path, new_text, 0600);
  }
  auto hasTemporary = [&] {
    for (const auto& n : FilesUnder(dir)) {
      if (files::IsLeftoverTemporary(n)) return true;
    }
    return false;
  };
  // Seen while the writer runs, the temporary file may be renamed before the
  // kill lands: the writer is stopped first and the file looked for again.
  bool caught = false;
  int status = 0;
  for (int i = 0; i < 2000 && !caught; ++i) {
    if (hasTemporary()) {
      ::kill(child, SIGSTOP);
      ::waitpid(child, &status, WUNTRACED);
      caught = hasTemporary();
      if (!caught) ::kill(child, SIGCONT);
    }
    if (!caught) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(caught) << "the writer never had a temporary file";

  const auto removed = files::RemoveLeftoverTemporaries(tmp.path(), 3);
  EXPECT_FALSE(removed.empty());
  EXPECT_EQ(FilesUnder(tmp.path()), std::vector<std::string>{"registration/password.txt"});
  auto text = files::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_TRUE(*text == old_text || *text == new_text) << "a torn file of " << text->size() << " bytes";
}

TEST(Leftovers, OnlyTheTemporaryNamesOfWholeFileWritesAreRemoved) {
  struct Case {
    std::string name;
    bool leftover;
  };
  const std::vector<Case> cases = {
      {"password.txt.tmp123456789", true}, {"pk.pem.new3735928559", true}, {"registration.txt.tmp0", true},
      {"password.txt", false},             {"notes.tmp", false},           {".tmp12", false},
      {"a.tmp12x", false},                 {"pk.pem.newer1", false},       {"backup.tmp.txt", false},
  };
  vexo::support::TempDir tmp("vexo-leftover");
  const std::string deep = tmp.path() + "/a/b/c";
  const std::string too_deep = deep + "/d";
  ASSERT_TRUE(files::MkdirAll(too_deep, 0777));
  std::vector<std::string> kept;
  for (const auto& tc : cases) {
    EXPECT_EQ(files::IsLeftoverTemporary(tc.name), tc.leftover) << tc.name;
    for (const std::string& where : {tmp.path(), deep}) {
      ASSERT_TRUE(files::WriteFileAtomic(where + "/" + tc.name, "x", 0600));
      if (!tc.leftover) kept.push_back(std::filesystem::path(where + "/" + tc.name).lexically_relative(tmp.path()).string());
    }
  }
  // Below the depth searched, nothing is touched.
  ASSERT_TRUE(files::WriteFileAtomic(too_deep + "/x.tmp1", "x", 0600));
  kept.push_back("a/b/c/d/x.tmp1");
  // A link named like a temporary file is not followed nor removed.
  ASSERT_EQ(::symlink("password.txt", (tmp.path() + "/link.tmp9").c_str()), 0);
  files::RemoveLeftoverTemporaries(tmp.path(), 3);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(FilesUnder(tmp.path()), kept);
  EXPECT_TRUE(std::filesystem::is_symlink(tmp.path() + "/link.tmp9"));
}
