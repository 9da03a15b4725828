// Handing freed heap memory back to the system after a transient peak. glibc's
// allocator keeps what a burst freed (small blocks in its arenas, and large ones
// too once a large free has raised its mapping threshold), so a process that
// once read a big answer or served a burst of connections would stay that large.
#pragma once

#include <cstddef>

namespace vexo::memory {

// A free of at least this much in one go is worth a release.
inline constexpr size_t kLargeFree = 1 << 20;

// Returns the free pages of every arena to the system (malloc_trim). Costs a
// walk of the heap: call it after large frees, not on every one.
void ReleaseFreeMemory();

// After freeing `bytes` in one piece: releases when they reach kLargeFree.
void AfterFree(size_t bytes);

}  // namespace vexo::memory
