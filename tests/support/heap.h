// The heap this process's allocations hold now, in bytes: not what the allocator
// keeps of freed memory. Under a sanitizer, whose allocator glibc's figures do not
// see, the sanitizer's own count.
#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(VEXO_ASAN_BUILD) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's allocator statistics (its header comes with clang only).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vexo::support {

inline size_t HeapInUseBytes() {
#if defined(VEXO_ASAN_BUILD) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

inline long HeapInUseKiB() { return static_cast<long>(HeapInUseBytes() / 1024); }

}  // namespace vexo::support
