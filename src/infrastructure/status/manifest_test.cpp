/*
 * Checks the manifest lookup, the parser's error texts and the fallback texts of ReadVersion. The
 * fixture works on real files in a temporary tree and changes the working directory, because the
 * lookup starts from there. That directory is shared by the whole process, so these tests can't
 * run in parallel threads of one process. The parser tests need no files and call Parse directly.
 */
#include "src/infrastructure/status/manifest.h"
#include "tests/support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace vexo::status {
namespace {

namespace fs = std::filesystem;

// A temporary tree root/pkg/sub/wd with the working directory moved into wd for
// the test's life.
class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    wd_ = root_ / "pkg" / "sub" / "wd";
    fs::create_directories(wd_);
    // Must be saved before the move below, as TearDown returns to it.
    old_wd_ = fs::current_path();
    fs::current_path(wd_);
  }
  void TearDown() override {
    // Runs before the members are destroyed, so the process has left the tree by the time tmp_
    // goes away.
    fs::current_path(old_wd_);
  }
  static void Write(const fs::path& p, const std::string& text) {
    // The stream is a temporary that closes at the end of the statement, so the text is on file
    // before the next call reads it. An existing file is replaced.
    std::ofstream(p) << text;
  }

  support::TempDir tmp_{"vexo-manifest"};
  fs::path root_, wd_, old_wd_;
};

// Files are added step by step and stay in place, from the lowest priority to the highest, so each
// lookup must prefer the new file over all earlier ones.
TEST_F(ManifestTest, LookupSearchesGrandparentAndUpBeforeTheWorkingDirectory) {
  // Nothing anywhere: the fixed error text.
  auto none = LookupManifest();
  // Holds only if no directory above the temporary tree contains a manifest.json, since the search
  // goes up to the root.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "could not found 'manifest.json' file");

  // The parent is never a candidate.
  Write(wd_.parent_path() / "manifest.json", "{}");
  EXPECT_FALSE(LookupManifest());

  // The working directory's own file is found last, as a relative path.
  Write(wd_ / "manifest.json", "{}");
  auto own = LookupManifest();
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, "manifest.json");

  // An ancestor's file wins; the nearest (grandparent) first.
  Write(root_ / "manifest.json", "{}");
  auto far = LookupManifest();
  ASSERT_TRUE(far);
  EXPECT_EQ(*far, (root_ / "manifest.json").string());

  Write(root_ / "pkg" / "manifest.json", "{}");
  auto near = LookupManifest();
  ASSERT_TRUE(near);
  // root/pkg is the grandparent of wd and is tried before root, so it wins although both files
  // exist.
  EXPECT_EQ(*near, (root_ / "pkg" / "manifest.json").string());
}

TEST_F(ManifestTest, ReadVersionCases) {
  // Has to come before the loop, which leaves a manifest in the working directory.
  EXPECT_EQ(ReadVersion(), "unknown-manifest");

  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  // Separates absent from wrong: a missing key or a null object gives an empty version, while
  // broken JSON or a wrong type gives "unknown-version". In the last case the version itself is
  // valid, but the wrong type of "user" still fails the whole manifest.
  const Case cases[] = {
      {"full", R"({"schemaVersion":"1.3","acapPackageConf":{"setup":{"appName":"vexo","vendor":"v",
        "user":{"group":"sdk","username":"sdk"},"runMode":"respawn","version":"1.2.3"},"other":[1]},"extra":true})",
       "1.2.3"},
      {"no version key", R"({"acapPackageConf":{"setup":{"appName":"vexo"}}})", ""},
      {"null setup", R"({"acapPackageConf":{"setup":null}})", ""},
      {"not JSON", "version=1.2.3", "unknown-version"},
      {"empty file", "", "unknown-version"},
      {"version is a number", R"({"acapPackageConf":{"setup":{"version":1.2}}})", "unknown-version"},
      {"setup is a list", R"({"acapPackageConf":{"setup":["1.2.3"]}})", "unknown-version"},
      {"user of wrong type", R"({"acapPackageConf":{"setup":{"version":"1","user":"root"}}})", "unknown-version"},
  };
  for (const auto& c : cases) {
    Write(wd_ / "manifest.json", c.content);
    EXPECT_EQ(ReadVersion(), c.want) << c.name;
  }
}

// The error must name the path down to the offending member. A wrong type at the top has no path,
// so the message speaks of a Go value instead of a struct field.
TEST(AcapManifestFile, NamesTheMemberOfTheWrongType) {
  struct Case {
    const char* text;
    const char* err;
  };
  const Case cases[] = {
      {R"({"acapPackageConf":{"setup":{"version":1.2}}})",
       "json: cannot unmarshal number into Go struct field AcapManifestFile.acapPackageConf.setup.version of type "
       "string"},
      {R"({"acapPackageConf":{"setup":{"user":{"username":false}}}})",
       "json: cannot unmarshal bool into Go struct field AcapManifestFile.acapPackageConf.setup.user.username of type "
       "string"},
      {R"({"acapPackageConf":[]})",
       "json: cannot unmarshal array into Go struct field AcapManifestFile.acapPackageConf of type status.PackageConf"},
      {R"({"schemaVersion":{}})",
       "json: cannot unmarshal object into Go struct field AcapManifestFile.schemaVersion of type string"},
      {"7", "json: cannot unmarshal number into Go value of type status.AcapManifestFile"},
      {"{", "invalid JSON in manifest"},
  };
  for (const auto& c : cases) {
    auto m = AcapManifestFile::Parse(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().What(), c.err) << c.text;
  }
  // A bare null is accepted as an empty manifest, while other non-objects such as 7 are refused.
  auto none = AcapManifestFile::Parse("null");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->AcapPackageConf.Setup.Version, "");
}

TEST_F(ManifestTest, ReadVersionOfEntriesThatAreNotReadableFiles) {
  // A directory is found (any entry counts) but cannot be read as a file.
  fs::create_directory(wd_ / "manifest.json");
  // Opening a directory for reading works, but read fails, so the result is the text for a failed
  // read and not the one for a failed open.
  EXPECT_EQ(ReadVersion(), "unknown-version");
  // The name must be free again before a regular file can be written there.
  fs::remove(wd_ / "manifest.json");

  // Root ignores permission bits and could open the file despite mode 0, so this part runs only
  // for other users.
  if (::geteuid() != 0) {
    Write(wd_ / "manifest.json", R"({"acapPackageConf":{"setup":{"version":"1"}}})");
    ::chmod((wd_ / "manifest.json").c_str(), 0);
    // stat needs no read permission on the file, so the lookup succeeds and the open is what
    // fails.
    EXPECT_EQ(ReadVersion(), "unknown-package");
  }
}

}  // namespace
}  // namespace vexo::status
