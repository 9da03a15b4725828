/*
 * Makes sure the marker folder exists, then applies the flash permission change unless its marker
 * is already there. The marker is written last, after a successful walk, so a failure at any step
 * leaves the migration pending; the walk must therefore bear being repeated over a partly changed
 * tree. Errors travel up as values and end in the log.
 */
#include "src/application/migration/migration.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "lib/platform/format/timefmt.h"
#include "src/logger/logger.h"

namespace vexo::migration {

namespace {

errors::Error EnsureFolder(const std::string& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0) return {};
  const int e = errno;
  // Only a missing entry leads on to mkdir. Any other error leaves open whether the folder exists,
  // so it is reported instead.
  if (e != ENOENT) return Errorf("error checking migrations folder: %v", files::PathError("stat", folder, e));
  if (::mkdir(folder.c_str(), 0777) != 0) {
    // The folder's parent must exist already: only the one directory is made.
    return Errorf("failed to create migrations folder: %w", files::PathError("mkdir", folder, errno));
  }
  return {};
}

errors::Error Run(const Options& opts, const std::string& name) {
  // The default folder already ends in a slash, so the joined text holds "//" until it is cleaned.
  const std::string marker = storage::CleanPath(opts.folder + "/" + name + ".txt");
  struct stat st{};
  if (::stat(marker.c_str(), &st) == 0) {
    logger::Debug("migration file exists, skipping migration", {logger::String("name", name)});
    return {};
  }
  // Only a missing marker means pending; when its presence cannot be determined, the walk is not
  // risked.
  if (errno != ENOENT) {
    return Errorf("[checkMigrationDone] could not check if %v.txt file exists: %w", name,
                  files::PathError("stat", marker, errno));
  }

  // Asked for after the marker check, so a finished migration never calls the provider.
  const storage::FlashPermissions perms = opts.permissions ? opts.permissions() : storage::LegacyFlashPermissions();
  if (auto r = opts.adjust(perms.Root, perms.PrivateFiles); !r) {
    return Errorf("[changeFlashVexoPermissions] error changing flash vexo permissions: %w", r.error());
  }

  // The marker is written whole, so a crash never leaves a torn one behind.
  const std::string content = format::FormatRFC3339(std::chrono::system_clock::now(), false) + "\n";
  if (auto r = files::WriteFileAtomic(marker, content, 0666); !r) {
    return Errorf("[commitMigration] error writing migration file %v: %w", marker, r.error());
  }
  return {};
}

}  // namespace

void ExecuteWith(const Options& opts) {
  if (auto err = EnsureFolder(opts.folder)) {
    logger::Error("error ensuringVexoMigrationFolder", {logger::Err(err)});
    return;
  }
  if (auto err = Run(opts, std::string(FlashPermissionsMigration))) {
    logger::Error("error changingFlashVexoPermissions", {logger::Err(err)});
  }
}

}  // namespace vexo::migration
