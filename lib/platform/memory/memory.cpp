#include "lib/platform/memory/memory.h"

#include <malloc.h>

namespace vexo::memory {

void ReleaseFreeMemory() { ::malloc_trim(0); }

void AfterFree(size_t bytes) {
  if (bytes >= kLargeFree) ReleaseFreeMemory();
}

}  // namespace vexo::memory
