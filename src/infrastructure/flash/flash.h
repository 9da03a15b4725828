// The camera's flash figures: free and total bytes and the file-system type of
// the file system that holds "/usr/local". Every call reads afresh.
#pragma once

#include <cstdint>
#include <string>

#include "lib/platform/errors/error.h"
#include "lib/platform/files/mounts.h"

namespace vexo::flash {

struct FlashInfo {
  uint64_t BytesAvailable = 0;  // free for unprivileged use
  uint64_t BytesTotal = 0;
  std::string FileSystem;       // from the mount table, or "Unknown"
};

// Where the figures come from; tests point them at fixture trees.
struct Sources {
  std::string mount_point = "/usr/local";
  std::string mounts = std::string(files::kMountTable);  // in the form of /proc/self/mountinfo
};

errors::Result<FlashInfo> GetFlashInfo(const Sources& sources = {});

// The type of the file system mounted on exactly mountPoint in the mount table
// (the one on top when several are stacked there: the one whose sizes statfs
// gives); "Unknown" when there is none or the table cannot be read.
std::string flashFileSystem(const std::string& mountsPath, const std::string& mountPoint);

}  // namespace vexo::flash
