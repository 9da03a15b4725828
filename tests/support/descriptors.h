// The descriptors this process holds open, for tests that check that a connection
// or file has been closed.
#pragma once

#include <dirent.h>

namespace vexo::support {

inline int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

}  // namespace vexo::support
