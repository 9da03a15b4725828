// Handing freed heap memory back to the system after a transient peak. glibc's
// allocator keeps what a burst freed (small blocks in its arenas, and large ones
// too once a large free has raised its mapping threshold), so a process that
// once read a big answer or served a burst of connections would stay that large.
#pragma once

#include <cstddef>

namespace vexo::memory {

// The agent's allocator settings, set once at the start of main, before any
// thread exists; a MALLOC_ARENA_MAX or MALLOC_MMAP_THRESHOLD_ in the
// environment still decides:
// - two arenas: glibc gives each thread that allocates under contention an
//   arena of its own, up to eight per core, and each keeps its freed memory;
//   the agent's threads mostly wait, and two hold its heap without a lock
//   becoming the bottleneck;
// - a fixed mapping threshold (256 KiB): glibc otherwise raises it to the size
//   of the largest mapped block freed (up to 32 MiB), after which multi-MiB
//   answers come from the arenas, and a thread arena's top stays resident
//   (malloc_trim does not shrink it). Blocks this large are mapped, and
//   unmapped when freed.
void ConfigureAllocator();

// A free of at least this much in one go is worth a release.
inline constexpr size_t kLargeFree = 1 << 20;

// Returns the free pages of every arena to the system (malloc_trim). Costs a
// walk of the heap: call it after large frees, not on every one.
void ReleaseFreeMemory();

// After freeing `bytes` in one piece: releases when they reach kLargeFree.
void AfterFree(size_t bytes);

}  // namespace vexo::memory
