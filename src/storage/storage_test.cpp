/*
 * Runs the permission walk on a real temporary tree and reads the modes back, then checks the path
 * helpers and the permission records by value. The fixture builds files with deliberately
 * different starting modes, a secrets folder, and links that lead both out of the tree and within
 * it. Expected modes for entries outside the root show that no link was followed.
 */
#include "src/storage/storage.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace vexo::storage {
namespace {

namespace fs = std::filesystem;

using support::TempDir;

// Sets the mode with chmod after writing, so the process umask does not influence the result.
// Missing parents are created with default modes; a test that cares about them calls MakeDir
// afterwards.
void MakeFile(const std::string& p, mode_t mode) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p) << "x";
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}
void MakeDir(const std::string& p, mode_t mode) {
  fs::create_directories(p);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}
// Uses lstat so that a link would report its own mode, and keeps only the permission bits,
// including setuid, setgid and sticky.
mode_t ModeOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class FlashTree : public ::testing::Test {
 protected:
  // Children are made before their directory's final mode is set. Most starting modes differ from
  // the expected ones, so an entry the walk missed would show up.
  void SetUp() override {
    root = tmp.path() + "/localdata";
    outside = tmp.path() + "/outside";
    MakeDir(root, 0755);
    MakeFile(root + "/registration/pk.pem", 0600);
    MakeFile(root + "/tls/vexo.key", 0644);
    MakeFile(root + "/tls/vexo.crt", 0644);
    MakeFile(root + "/channels.json", 0600);
    MakeFile(root + "/top.key", 0644);
    MakeFile(root + "/orchestration/env/app.env", 0640);
    MakeDir(root + "/orchestration/env", 0750);
    MakeFile(root + "/velmora/secrets/root/password.txt", 0600);
    MakeDir(root + "/velmora/secrets/root", 0700);
    MakeDir(root + "/velmora/secrets", 0700);
    MakeFile(root + "/velmora/other.txt", 0600);
    MakeFile(root + "/passphrase.txt", 0600);
    // These lie beside the root and are reachable from it only through the links below. Their
    // modes must come out unchanged.
    MakeFile(outside + "/target.txt", 0600);
    MakeDir(outside + "/dir", 0700);
    MakeFile(outside + "/dir/inner.txt", 0600);
    ASSERT_EQ(::symlink((outside + "/target.txt").c_str(), (root + "/link-to-file").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/dir").c_str(), (root + "/link-to-dir").c_str()), 0);
    // A relative link to a file in the same tree: the file still gets its mode, but through its
    // own entry.
    ASSERT_EQ(::symlink("channels.json", (root + "/link-inside").c_str()), 0);
  }

  TempDir tmp;
  std::string root, outside;
};

TEST_F(FlashTree, WalkSetsModesAndLeavesSecretsAndLinksAlone) {
  std::map<std::string, mode_t> priv{
      {root + "/registration/./pk.pem", 0640},  // cleaned before matching
      {root + "//tls/vexo.key", 0600},
      {root + "/top.key", 0600},         // private, but directly in the root
      {"registration/pk.pem", 0600},     // relative: never matches
  };
  // The passphrase file is named explicitly, since the default would be derived from the test's
  // working directory.
  auto r = AdjustFlashPermissionsWith(root, priv, root + "/passphrase.txt");
  ASSERT_TRUE(r) << r.error().What();

  // The 0600 TLS key turns its directory to 0700, yet the certificate beside it still becomes
  // 0666, because only listed files get a tight mode. top.key is just as private but sits directly
  // in the root, which stays 0777. The secrets folder and the passphrase file keep their starting
  // modes.
  struct Want {
    std::string path;
    mode_t mode;
  } wants[] = {
      {root, 0777},
      {root + "/registration", 0777},  // a 0640 key makes no private directory
      {root + "/registration/pk.pem", 0640},
      {root + "/tls", 0700},
      {root + "/tls/vexo.key", 0600},
      {root + "/tls/vexo.crt", 0666},
      {root + "/top.key", 0600},
      {root + "/channels.json", 0666},
      {root + "/orchestration/env", 0777},
      {root + "/orchestration/env/app.env", 0666},
      {root + "/velmora", 0777},
      {root + "/velmora/other.txt", 0666},
      {root + "/velmora/secrets", 0700},
      {root + "/velmora/secrets/root", 0700},
      {root + "/velmora/secrets/root/password.txt", 0600},
      {root + "/passphrase.txt", 0600},
      {outside + "/target.txt", 0600},
      {outside + "/dir", 0700},
      {outside + "/dir/inner.txt", 0600},
  };
  for (const auto& w : wants) EXPECT_EQ(ModeOf(w.path), w.mode) << w.path;
}

// Shows that a directory's mode is changed before it is opened: for an ordinary user, opening a
// 0000 directory would be refused.
TEST_F(FlashTree, DirectoriesClosedToTheirOwnerAreOpenedAndWalked) {
  // The file has to come first, as nothing could be created inside the directory once it is
  // closed.
  MakeFile(root + "/closed/inside.txt", 0600);
  MakeDir(root + "/closed", 0000);
  ASSERT_TRUE(AdjustFlashPermissionsWith(root, {}, ""));
  EXPECT_EQ(ModeOf(root + "/closed"), 0777);
  EXPECT_EQ(ModeOf(root + "/closed/inside.txt"), 0666);
}

// A root that is itself a link gives success without any change, rather than an error.
TEST_F(FlashTree, LinkedRootIsLeftAlone) {
  const std::string linked = tmp.path() + "/linked-root";
  ASSERT_EQ(::symlink(outside.c_str(), linked.c_str()), 0);
  ASSERT_TRUE(AdjustFlashPermissionsWith(linked, {}, ""));
  EXPECT_EQ(ModeOf(outside + "/target.txt"), 0600);
  EXPECT_EQ(ModeOf(outside + "/dir"), 0700);
}

TEST(AdjustFlashPermissions, MissingRootFailsWithTheAccessError) {
  TempDir tmp;
  const std::string missing = tmp.path() + "/nope";
  // The trailing slash is given on purpose: the messages must show the cleaned path. The error
  // carries the prefix twice, once from the walk as a whole and once from the access that failed.
  auto r = AdjustFlashPermissions(missing + "/", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "[storage.AdjustFlashPermissions] error walking the path " + missing +
                                  " : [storage.AdjustFlashPermissions] error accessing the file " + missing +
                                  " : lstat " + missing + ": no such file or directory");
}

TEST(Paths, CleanResolveAndRoot) {
  struct {
    const char* in;
    // A ".." at the top of an absolute path is dropped, while in a relative path one that has
    // nothing left to cancel is kept: "a/../.." becomes "..".
    const char* want;
  } clean[] = {{"", "."}, {"/a//b/./c/", "/a/b/c"}, {"/../a", "/a"}, {"a/../..", ".."}, {"/", "/"}, {"a/b/..", "a"}};
  for (const auto& c : clean) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(resolveRoot(""), DefaultFlashRoot);
  EXPECT_TRUE(IsFlashRoot("/usr/local/packages/vexo_edge_poc/localdata/", ""));
  EXPECT_TRUE(IsFlashRoot("/data/./flash", "/data//flash/"));
  // A path below the root is not the root; the comparison is for equality, not for a prefix.
  EXPECT_FALSE(IsFlashRoot("/data/flash/tls", "/data/flash"));
}

TEST(FlashPermissionsFor, PrivateKeysStayPrivateWhateverTheHTTPSSetting) {
  auto on = FlashPermissionsFor(true, "/flash", "key.pem", "/flash/tls/vexo.key");
  EXPECT_EQ(on.Root, "/flash");
  EXPECT_EQ(on.PrivateFiles, (std::map<std::string, mode_t>{{"/flash/registration/key.pem", 0640},
                                                            {"/flash/tls/vexo.key", 0600}}));
  // With no location there is no device key entry at all, instead of one with a relative path that
  // the walk could never match.
  auto onEmpty = FlashPermissionsFor(true, "", "pk.pem", "");
  EXPECT_TRUE(onEmpty.PrivateFiles.empty());

  // The configured location is not taken over as the root, but its keys are still listed next to
  // the one at the default place.
  auto off = FlashPermissionsFor(false, "/flash", "key.pem", "/flash/tls/vexo.key");
  EXPECT_EQ(off.Root, "");
  EXPECT_EQ(off.PrivateFiles,
            (std::map<std::string, mode_t>{{"/usr/local/packages/vexo_edge_poc/localdata/registration/pk.pem", 0640},
                                           {"/flash/registration/key.pem", 0640},
                                           {"/flash/tls/vexo.key", 0600}}));
  auto legacy = LegacyFlashPermissions();
  EXPECT_EQ(legacy.Root, "");
  EXPECT_EQ(legacy.PrivateFiles, (std::map<std::string, mode_t>{
                                     {"/usr/local/packages/vexo_edge_poc/localdata/registration/pk.pem", 0640}}));
}

}  // namespace
}  // namespace vexo::storage
