// One-time changes per installation. Each migration leaves a marker file behind;
// while the marker is missing, the migration runs again at the next start.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "lib/platform/errors/error.h"
#include "src/storage/storage.h"

namespace vexo::migration {

// Where the markers live, whatever FLASH_LOCATION says.
inline constexpr std::string_view MigrationFolder = "/usr/local/packages/vexo_edge_poc/localdata/migration/";
inline constexpr std::string_view FlashPermissionsMigration = "change-vexo-flash-permissions-v3";

struct Options {
  std::string folder = std::string(MigrationFolder);
  // The flash root and private files to walk.
  std::function<storage::FlashPermissions()> permissions;
  // The walk itself.
  std::function<errors::Result<void>(const std::string&, const std::map<std::string, mode_t>&)> adjust =
      storage::AdjustFlashPermissions;
};

// Runs the pending migrations; failures are logged, never returned.
void ExecuteWith(const Options& opts);

}  // namespace vexo::migration
