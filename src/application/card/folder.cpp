#include "src/application/card/folder.h"

#include <sys/stat.h>

#include <cerrno>

#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "src/infrastructure/acap/package_manager.h"

namespace vexo::card {

errors::Result<void> EnsureFolder(const std::string& diskLocation, const std::string& mountTable) {
  const std::string path = acap::DownloadDirectory(diskLocation);
  // Without a card the folder would land on the bare mount point, the camera's
  // own storage: the caller asks again later.
  if (auto card = files::RequireCard(diskLocation, mountTable); !card) {
    return errors::Fail(Errorf("[ensureVelmoraDataFolder] Failed to create directory %s: %w", path, card.error()));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (e != ENOENT) {
      return errors::Fail(Errorf("[ensureVelmoraDataFolder] Failed to retrieve directory info %s: %w", path,
                                 files::PathError("stat", path, e)));
    }
    if (auto r = files::MkdirAll(path, 0777); !r) {
      return errors::Fail(Errorf("[ensureVelmoraDataFolder] Failed to create directory %s: %w", path, r.error()));
    }
    // The process mask may have narrowed the mode; the folder is shared with other apps.
    if (::chmod(path.c_str(), 0777) != 0) {
      return errors::Fail(Errorf("[ensureVelmoraDataFolder] Failed to create directory %s: %w", path,
                                 files::PathError("chmod", path, errno)));
    }
    return errors::Ok();
  }
  if ((st.st_mode & 0777) != 0777 && ::chmod(path.c_str(), 0777) != 0) {
    return errors::Fail(Errorf("[ensureVelmoraDataFolder] Failed to change permissions of existing file %s: %w", path,
                               files::PathError("chmod", path, errno)));
  }
  return errors::Ok();
}

}  // namespace vexo::card
