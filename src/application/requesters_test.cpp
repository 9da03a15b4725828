// The device parts' migrations: where their markers go and which flash root the
// permission reset walks.
#include "src/application/requesters.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "src/application/migration/migration.h"
#include "src/infrastructure/config/config.h"
#include "tests/support/temp_dir.h"

namespace vexo::application {
namespace {

namespace fs = std::filesystem;

// Without HTTPS support the settings name no flash root: the permission reset
// walks the package data folder start-up gives, and the marker goes there too,
// never into the camera's own folder.
TEST(Requesters, MigrationsRunUnderThePackageDataFolderTheyAreGiven) {
  support::TempDir dir{"vexo-requesters"};
  const fs::path data = dir / "localdata";
  fs::create_directories(data / "apps");
  ASSERT_EQ(::chmod((data / "apps").c_str(), 0700), 0);
  config::Config cfg = config::Defaults();
  ASSERT_FALSE(cfg.EnableHTTPSSupport);
  cfg.FlashLocation = dir / "flash";
  RequestersOptions o;
  o.FlashLocation = cfg.FlashLocation;
  o.Permissions = cfg.FlashPermissions();
  NewRequesters(o)->MigrationExecute(data.string() + "/");

  fs::path marker = data / "migration" / migration::FlashPermissionsMigration;
  marker += ".txt";
  EXPECT_TRUE(fs::exists(marker));
  struct stat st {};
  ASSERT_EQ(::stat((data / "apps").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
}

}  // namespace
}  // namespace vexo::application
