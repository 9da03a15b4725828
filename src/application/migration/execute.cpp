/*
 * Runs the pending migrations with the flash permissions of the process's configuration, read on
 * demand.
 */
#include "src/application/migration/migration.h"
#include "src/infrastructure/config/config.h"

namespace vexo::migration {

void Execute() {
  Options opts;
  opts.permissions = [] { return config::Get().FlashPermissions(); };
  ExecuteWith(opts);
}

}  // namespace vexo::migration
