/*
 * Checks whole-file writes, folder creation, path helpers and the refusal of control bytes through
 * what they leave on a real file system or return. The tests that create files each do so in a
 * temporary folder of their own and look at the result with stat, plain reads and a listing of the
 * folder. The process's umask is shared by all tests in the binary, so those that change it save
 * the old value first. Error texts are compared whole, which fixes the form "operation path:
 * reason" for callers.
 */
#include "lib/platform/files/files.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace files = vexo::files;

TEST(Files, AtomicWriteReplacesWholeWithExactMode) {
  // The mask is put back however the test ends, so later tests run under the
  // process's own.
  struct UmaskGuard {
    // umask cannot be read without being set: the call installs the new mask and returns the old
    // one. With 0 the mask clears no bits, so it cannot hide a file created with too wide a mode.
    mode_t saved = ::umask(0);
    ~UmaskGuard() { ::umask(saved); }
  } guard;
  vexo::support::TempDir tmp("vexo-files");
  const std::string dir = tmp.path();
  std::string p = dir + "/secret.txt";
  ASSERT_TRUE(files::WriteFileAtomic(p, "one", 0600));
  // The second write meets an existing file, so the checks below see the result of a replacement
  // and not of a first creation.
  ASSERT_TRUE(files::WriteFileAtomic(p, "two", 0600));
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask 07777 drops the file type bits but keeps setuid, setgid and sticky, so a stray
  // special bit fails the test too.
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
  // A whole-file write does not create missing parent folders; callers make them first with
  // MkdirAll, as the next step does.
  EXPECT_FALSE(files::WriteFileAtomic(dir + "/no/such/dir/f", "x", 0600));
  ASSERT_TRUE(files::MkdirAll(dir + "/a/b/c", 0700));
  EXPECT_TRUE(files::Exists(dir + "/a/b/c"));
}

// The folders made get the mode asked for whatever the mask; those there already
// keep theirs, and a file in the way is refused with its path.
TEST(Files, MkdirAllGivesMadeFoldersTheExactMode) {
  struct UmaskGuard {
    // Under this mask a plain mkdir with 0775 yields 0775 & ~077 = 0700, so the modes expected
    // below cannot come from the argument to mkdir alone.
    mode_t saved = ::umask(077);
    ~UmaskGuard() { ::umask(saved); }
  } guard;
  vexo::support::TempDir tmp("vexo-files");
  const std::string dir = tmp.path();
  ASSERT_EQ(::mkdir((dir + "/kept").c_str(), 0700), 0);
  ASSERT_TRUE(files::MkdirAll(dir + "/kept/a/b", 0775));
  // A failed stat yields 0, which equals none of the modes expected below, so a missing folder
  // fails the comparison.
  auto mode = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  EXPECT_EQ(mode(dir + "/kept"), 0700u);
  EXPECT_EQ(mode(dir + "/kept/a"), 0775u);
  EXPECT_EQ(mode(dir + "/kept/a/b"), 0775u);
  // The mode asked for differs from the folder's 0775, so a call that wrongly reset an existing
  // folder would show. The trailing slash must not count as one more folder.
  ASSERT_TRUE(files::MkdirAll(dir + "/kept/a/b/", 0700)) << "a folder already there";
  EXPECT_EQ(mode(dir + "/kept/a/b"), 0775u);
  ASSERT_TRUE(files::WriteFileAtomic(dir + "/plain", "x", 0600));
  auto blocked = files::MkdirAll(dir + "/plain", 0777);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().What(), "mkdir " + dir + "/plain: not a directory");
}

namespace {

// Lists one level only, folders included. The order is whatever the directory gives, so comparing
// with a list is dependable only for a single entry.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

// An open descriptor stays tied to the file it opened, not to the name. Replacing the name by a
// rename therefore leaves the old bytes readable until the close, while truncating and rewriting
// in place would change them under the reader.
TEST(Files, AtomicWriteLeavesAnOpenReaderOnTheOldContent) {
  vexo::support::TempDir tmp("vexo-files");
  const std::string dir = tmp.path();
  std::string p = dir + "/state.json";
  // Larger than one read, so a reader that saw a truncation or a mix would notice.
  std::string old_content(200000, 'o');
  old_content += "end of old";
  ASSERT_TRUE(files::WriteFileAtomic(p, old_content, 0600));
  int fd = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char first[1000];
  // Only 1000 of the 200010 bytes are read before the replacement, so the other 199010 must come
  // from the old file after its name has gone to the new one.
  ASSERT_EQ(::read(fd, first, sizeof first), 1000);

  ASSERT_TRUE(files::WriteFileAtomic(p, "new", 0600));

  std::string seen(first, sizeof first);
  char buf[65536];
  // The end of the file (0) and an error (-1) both end the loop; a read that broke off early shows
  // in the size check.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(seen.size(), old_content.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 200 kB strings.
  EXPECT_TRUE(seen == old_content) << "the reader lost the old file";
  EXPECT_EQ(*files::ReadFile(p), "new");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"state.json"});
}

TEST(Files, AtomicWriteThatCannotReplaceLeavesNoTemporaryFile) {
  vexo::support::TempDir tmp("vexo-files");
  const std::string dir = tmp.path();
  // The target is a directory holding a file: the rename over it fails.
  std::string p = dir + "/taken";
  ASSERT_TRUE(files::MkdirAll(p, 0700));
  ASSERT_TRUE(files::WriteFileAtomic(p + "/inside", "x", 0600));
  auto r = files::WriteFileAtomic(p, "data", 0600);
  ASSERT_FALSE(r);
  // The failed step being the rename shows that the temporary file had already been written, so
  // the listings below really test its removal.
  EXPECT_EQ(files::FailedOp(r.error()), "rename");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"taken"});
  EXPECT_EQ(Names(p), std::vector<std::string>{"inside"});
}

TEST(Files, AtomicWriteModeIsExactWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  } cases[] = {
      {077, 0644}, {077, 0666}, {077, 0600}, {027, 0640}, {022, 0666}, {0, 0600},
  };
  vexo::support::TempDir tmp("vexo-files");
  const std::string dir = tmp.path();
  const mode_t saved = ::umask(0);
  for (const auto& c : cases) {
    ::umask(c.umask);
    // The numbers are printed in decimal, so umask 077 with mode 0644 gives "f63-420". Each case
    // gets its own file and starts without one.
    std::string p = dir + "/f" + std::to_string(c.umask) + "-" + std::to_string(c.mode);
    // Both a new file and one replacing a file of another mode.
    for (int round = 0; round < 2; ++round) {
      // Round 0 creates the file with the wanted mode; round 1 first sets it to 0600, so the next
      // write has to widen it, for example to 0644, and cannot just inherit it.
      ASSERT_TRUE(files::WriteFileAtomic(p, "x", round == 0 ? c.mode : 0600));
      ASSERT_TRUE(files::WriteFileAtomic(p, "y", c.mode));
      struct stat st;
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << "umask " << c.umask << " mode " << c.mode;
    }
  }
  ::umask(saved);
}

namespace vexo::files {
namespace {

// An empty folder adds no slash, which would turn a relative name into an absolute one, and a
// slash already there is not doubled. Dot segments stay as they are.
TEST(Files, JoinPathAddsOneSlashAndCleansNothing) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {{"", "a.txt", "a.txt"},   {"/flash", "a.txt", "/flash/a.txt"}, {"/flash/", "a.txt", "/flash/a.txt"},
               {"./x", "../y", "./x/../y"}, {"/", "a", "/a"}};
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

// A trailing slash counts as the last one, so "a/b/" gives "a/b" and not "a". A path directly
// under the root gives "/" instead of an empty string, and one without a slash gives ".".
TEST(Files, ParentDirIsEverythingBeforeTheLastSlash) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {{"/flash/vexo/claims.json", "/flash/vexo"}, {"/claims.json", "/"}, {"claims.json", "."},
               {"a/b/", "a/b"},                            {"./x/../y", "./x/.."}, {"", "."}};
  for (const auto& c : cases) EXPECT_EQ(ParentDir(c.path), c.want) << c.path;
}

TEST(Files, OpenFileClosesOnceAndReportsAFailedClose) {
  OpenFile f{::open("/dev/null", O_RDONLY), "/dev/null"};
  ASSERT_GE(f.fd, 0);
  EXPECT_TRUE(f.Close().has_value());
  // Resetting the number matters because the system reuses descriptors: closing the old number
  // again could close a file opened since.
  EXPECT_EQ(f.fd, -1);
  EXPECT_TRUE(f.Close().has_value());  // a second close is a no-op
  // Descriptor 1048576 was never opened here, so the system's close fails with EBADF and the path
  // appears in the error.
  OpenFile bad{1 << 20, "/nowhere"};
  auto r = bad.Close();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "close /nowhere: bad file descriptor");
}

TEST(Files, CheckedPathRefusesEveryControlByteWherever) {
  // Every byte value, at the start, in the middle and at the end of a path: the
  // control bytes are refused with their value and offset, all others pass.
  for (int b = 0; b < 256; ++b) {
    // Where char is signed, bytes from 0x80 up turn negative here, so the expectation below is
    // worked out from the int.
    const char c = static_cast<char>(b);
    const bool control = b < 0x20 || b == 0x7f;
    // The path is 11 bytes long, so offset 11 appends the byte at its end.
    for (size_t at : {size_t{0}, size_t{5}, size_t{11}}) {
      std::string path = "/logs/a.log";
      path.insert(at, 1, c);
      SCOPED_TRACE("byte " + std::to_string(b) + " at " + std::to_string(at));
      auto checked = CheckedPath::From(path);
      EXPECT_EQ(checked.has_value(), !control);
      EXPECT_EQ(CheckPathBytes(path).has_value(), !control);
      if (checked) {
        EXPECT_EQ(checked->str(), path);
        EXPECT_STREQ(checked->c_str(), path.c_str());
      }
    }
  }
  // The first one is named.
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL, which a plain C string would lose.
  // "root-secret.txt" is 15 bytes long, so the NUL sits at offset 15 and is reported ahead of the
  // later 0x1f.
  auto r = CheckedPath::From("root-secret.txt\0/logs/x\x1f"s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "path holds control byte 0x00 at offset 15");
  EXPECT_EQ(CheckPathBytes("a\x7f").error().What(), "path holds control byte 0x7f at offset 1");
  // An empty path holds no control byte, so this check passes it.
  EXPECT_TRUE(CheckPathBytes(""));
}

}  // namespace
}  // namespace vexo::files
