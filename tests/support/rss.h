// The process's resident memory, for the measuring programs (benches): now, and
// the peak since the last ResetPeak.
#pragma once

#include <fstream>
#include <string>

namespace vexo::support {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when unreadable.
inline long StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

inline long ResidentKiB() { return StatusKiB("VmRSS"); }
inline long PeakKiB() { return StatusKiB("VmHWM"); }

// Starts a new peak at the current size (writing 5 to clear_refs).
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace vexo::support
