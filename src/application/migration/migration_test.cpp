/*
 * Exercises the flash permission migration on a temporary tree: a first run, a skipped second run,
 * a failing walk and a marker folder that cannot be made. The fixture supplies its own folder,
 * permission source and counted walk, and the tests judge the outcome by file modes, the marker
 * and the captured log.
 */
#include "src/application/migration/migration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/platform/files/files.h"
#include "src/logger/logger.h"
#include "tests/support/temp_dir.h"

namespace vexo::migration {
namespace {

namespace fs = std::filesystem;

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp_.path();
    flash = dir + "/flash";
    // Both files start at 0600, which is neither the 0640 listed for the key nor the 0666 expected
    // of the rest, so each changed mode proves that the walk reached the file.
    fs::create_directories(flash + "/registration");
    std::ofstream(flash + "/registration/pk.pem") << "k";
    ::chmod((flash + "/registration/pk.pem").c_str(), 0600);
    std::ofstream(flash + "/state.json") << "{}";
    ::chmod((flash + "/state.json").c_str(), 0600);
    opts.folder = flash + "/migration/";
    opts.permissions = [this] {
      return storage::FlashPermissions{flash, {{flash + "/registration/pk.pem", 0640}}};
    };
    // Counts, then runs the storage walk itself. A test that replaces adjust gives up the count
    // with it.
    opts.adjust = [this](const std::string& root, const std::map<std::string, mode_t>& priv) {
      ++walks;
      return storage::AdjustFlashPermissionsWith(root, priv, "");
    };
  }

  mode_t ModeOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file-type bits that st_mode also carries, so that the result compares
    // with a plain octal mode.
    return st.st_mode & 07777;
  }
  std::string Marker() { return flash + "/migration/change-vexo-flash-permissions-v3.txt"; }

  support::TempDir tmp_{"migration"};
  std::string dir, flash;
  Options opts;
  int walks = 0;
};

TEST_F(MigrationTest, RunsOnceAndLeavesATimestampMarker) {
  ExecuteWith(opts);
  EXPECT_EQ(walks, 1);
  EXPECT_EQ(ModeOf(flash + "/migration"), 0777);
  EXPECT_EQ(ModeOf(flash + "/registration/pk.pem"), 0640);
  EXPECT_EQ(ModeOf(flash + "/state.json"), 0666);
  // The marker is written after the walk, so its mode comes from its own write and not from the
  // walk.
  EXPECT_EQ(ModeOf(Marker()), 0666);
  auto text = files::ReadFile(Marker());
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, ::testing::MatchesRegex(
                         "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})\n"))
      << *text;

  // With the marker present nothing changes and the skip is logged at debug level.
  ::chmod((flash + "/state.json").c_str(), 0600);
  logger::Capture cap;
  ExecuteWith(opts);
  EXPECT_EQ(walks, 1);
  // A second walk would have turned this back into 0666.
  EXPECT_EQ(ModeOf(flash + "/state.json"), 0600);
  EXPECT_NE(cap.Text().find("migration file exists, skipping migration"), std::string::npos) << cap.Text();
}

TEST_F(MigrationTest, FailedWalkWritesNoMarker) {
  opts.adjust = [](const std::string&, const std::map<std::string, mode_t>&) -> errors::Result<void> {
    return errors::Fail(errors::Error::New("disk gone"));
  };
  logger::Capture cap;
  ExecuteWith(opts);
  EXPECT_FALSE(files::Exists(Marker()));
  EXPECT_NE(cap.Text().find("error changingFlashVexoPermissions"), std::string::npos);
  EXPECT_NE(cap.Text().find("[changeFlashVexoPermissions] error changing flash vexo permissions: disk gone"),
            std::string::npos)
      << cap.Text();
}

TEST_F(MigrationTest, MissingParentOfTheFolderStopsBeforeAnyWalk) {
  // The parent "absent" does not exist either, and only one level is ever made, so the run ends at
  // the folder step.
  opts.folder = dir + "/absent/migration/";
  logger::Capture cap;
  ExecuteWith(opts);
  EXPECT_EQ(walks, 0);
  EXPECT_FALSE(fs::exists(dir + "/absent"));
  EXPECT_NE(cap.Text().find("error ensuringVexoMigrationFolder"), std::string::npos);
  EXPECT_NE(cap.Text().find("failed to create migrations folder: mkdir"), std::string::npos) << cap.Text();
}

}  // namespace
}  // namespace vexo::migration
