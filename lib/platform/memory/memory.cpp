/*
 * Caps glibc's arenas and fixes its mmap threshold, then trims the heap after large frees.
 */
#include "lib/platform/memory/memory.h"

#include <malloc.h>

#include <cstdlib>

namespace vexo::memory {

namespace {
constexpr int kArenas = 2;
constexpr int kMmapThreshold = 256 * 1024;
}  // namespace

void ConfigureAllocator() {
  // mallopt would override the environment's value, so a set variable skips it.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, kArenas);
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

void ReleaseFreeMemory() { ::malloc_trim(0); }

void AfterFree(size_t bytes) {
  // Exactly 1 MiB already trims.
  if (bytes >= kLargeFree) ReleaseFreeMemory();
}

}  // namespace vexo::memory
