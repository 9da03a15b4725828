/*
 * Writes small text files that imitate kernel reports into one folder. The constructor fills it
 * through the same setters that tests call later, and each setter replaces its whole file. A
 * failed write throws, so a test does not go on with old figures.
 */
#include "tests/fakes/system_files.h"

#include <unistd.h>

#include <stdexcept>

#include "lib/platform/files/files.h"

namespace vexo::fakes {

SystemFiles::SystemFiles(std::string dir) : dir_(std::move(dir)) {
  SetUptime("12345.67 54321.00\n");
  SetMeminfo(1000000, 500000);
  SetMount(dir_, "ubifs");
}

void SystemFiles::Write(const std::string& name, const std::string& text) {
  if (auto r = files::WriteFileAtomic(dir_ + "/" + name, text, 0644); !r) throw std::runtime_error(r.error().What());
}

void SystemFiles::SetUptime(const std::string& text) { Write("uptime", text); }

void SystemFiles::SetMeminfo(uint64_t totalKB, uint64_t availableKB) {
  Write("meminfo", "MemTotal:        " + std::to_string(totalKB) + " kB\nMemFree:          1000 kB\n" +
                       "MemAvailable:     " + std::to_string(availableKB) + " kB\n");
}

void SystemFiles::SetMeminfoText(const std::string& text) { Write("meminfo", text); }

void SystemFiles::SetMount(const std::string& mountPoint, const std::string& fsType) {
  // Follows the mountinfo layout: the mount point is the fifth field, and the file system type
  // comes after the lone "-".
  Write("mounts", "22 1 0:4 / /proc rw,nosuid - proc proc rw\n31 22 0:25 / " + mountPoint + " rw,relatime - " + fsType +
                      " /dev/ubi0_0 rw\n");
}

void SystemFiles::Remove(const std::string& name) { ::unlink((dir_ + "/" + name).c_str()); }

}  // namespace vexo::fakes
