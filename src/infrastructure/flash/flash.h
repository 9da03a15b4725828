// The camera's flash figures: free and total bytes and the file-system type of
// the file system that holds "/usr/local". Every call reads afresh.
#pragma once

#include <cstdint>
#include <string>

#include "lib/platform/errors/error.h"

namespace vexo::flash {

struct FlashInfo {
  uint64_t BytesAvailable = 0;  // free for unprivileged use
  uint64_t BytesTotal = 0;
  std::string FileSystem;       // from the mount table, or "Unknown"
};

// Where the figures come from; tests point them at fixture trees.
struct Sources {
  std::string mount_point = "/usr/local";
  std::string mounts = "/proc/mounts";
};

errors::Result<FlashInfo> GetFlashInfo(const Sources& sources = {});

// The type of the first mount-table line whose mount point is exactly mountPoint;
// "Unknown" when there is none or the table cannot be read to the end.
std::string flashFileSystem(const std::string& mountsPath, const std::string& mountPoint);

}  // namespace vexo::flash
