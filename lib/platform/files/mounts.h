// The process's mount table (the kernel's /proc/self/mountinfo): which file
// system is mounted on a folder now. The one reader of the table; the card
// slot, the flash report and every step that must not write onto the bare
// mount point of a card that is out ask it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/platform/errors/error.h"

namespace vexo::files {

// The process's mount table.
inline constexpr std::string_view kMountTable = "/proc/self/mountinfo";

// One line of the mount table.
struct Mount {
  uint64_t ID = 0;     // the mount's id (the kernel hands a freed one out again)
  std::string Device;  // "major:minor" of its file system
  std::string FSType;
  std::string Source;
  bool operator==(const Mount&) const = default;
};

// The mount on mountPoint in a table in the form of /proc/self/mountinfo: the
// last one when several are stacked there (it hides those below). None when
// nothing is mounted on exactly that point. mountPoint is compared as it is
// given (absolute, clean, links resolved: see ResolvedMountPoint).
std::optional<Mount> MountOn(std::string_view table, std::string_view mountPoint);

// path as the mount table names it: clean, with its links resolved (the whole
// path when it can be resolved, else its folder's resolved path and its name).
std::string ResolvedMountPoint(const std::string& path);

// What is mounted on exactly mountPoint now (its links resolved), read afresh
// from the table; none when nothing is. An error when the table cannot be read.
errors::Result<std::optional<Mount>> MountNow(const std::string& mountPoint,
                                              const std::string& table = std::string(kMountTable));

// The card mounted on exactly mountPoint now, read afresh from the table: the
// check before anything is made under a card's folder, whose bare folder is the
// device's own storage. Fails with "no SD card mounted at <mountPoint>" without
// one, and with "failed to read the mount table: <reason>" when the table cannot
// be read.
errors::Result<Mount> RequireCard(const std::string& mountPoint, const std::string& table = std::string(kMountTable));

}  // namespace vexo::files
