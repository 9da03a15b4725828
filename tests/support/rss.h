// The process's resident memory, for the measuring programs (benches, the soak):
// now, and the peak since the last ResetPeak.
#pragma once

#include <fstream>
#include <string>

namespace vexo::support {

// A numeric field of a process's status file ("VmRSS" and "VmHWM" in KiB,
// "Threads"): of this process, or of another one by its pid; 0 when unreadable.
inline long StatusField(const std::string& field, const std::string& process = "self") {
  std::ifstream in("/proc/" + process + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

inline long ResidentKiB() { return StatusField("VmRSS"); }
inline long PeakKiB() { return StatusField("VmHWM"); }

// Starts a new peak at the current size (writing 5 to clear_refs).
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace vexo::support
