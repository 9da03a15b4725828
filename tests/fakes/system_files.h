// Fixture files of the local system figures that the status page reads: the
// kernel's uptime and memory reports and the mount table, in a folder the test
// owns. The readers take these paths in place of /proc's.
#pragma once

#include <cstdint>
#include <string>

namespace vexo::fakes {

class SystemFiles {
 public:
  // Writes a healthy set into dir (which must exist): 12345.67 s of uptime,
  // 1000000 kB of memory with 500000 kB available, dir itself mounted as ubifs.
  explicit SystemFiles(std::string dir);

  void SetUptime(const std::string& text);                 // "90.00 180.00"
  void SetMeminfo(uint64_t totalKB, uint64_t availableKB);
  void SetMeminfoText(const std::string& text);            // any content, malformed included
  void SetMount(const std::string& mountPoint, const std::string& fsType);
  // Removes one file ("uptime", "meminfo" or "mounts"), so its reader fails.
  void Remove(const std::string& name);

  std::string UptimePath() const { return dir_ + "/uptime"; }
  std::string MeminfoPath() const { return dir_ + "/meminfo"; }
  std::string MountsPath() const { return dir_ + "/mounts"; }
  // The folder whose file system the flash reader measures.
  const std::string& MountPoint() const { return dir_; }

 private:
  void Write(const std::string& name, const std::string& text);
  std::string dir_;
};

}  // namespace vexo::fakes
