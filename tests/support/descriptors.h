// The descriptors this process holds open, for tests that check that a connection
// or file has been closed.
#pragma once

#include <dirent.h>

#include <string>

namespace vexo::support {

// Of this process, or of another one by its pid.
inline int OpenDescriptors(const std::string& process = "self") {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + process + "/fd").c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

}  // namespace vexo::support
