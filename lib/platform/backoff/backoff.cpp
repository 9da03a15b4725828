/*
 * Derives each wait from the attempt number alone, so the counter that Next() advances is the only
 * changing state.
 */
#include "lib/platform/backoff/backoff.h"

#include <algorithm>

namespace vexo::backoff {

Backoff::Duration Backoff::At(uint64_t n) const {
  const Duration cap = std::max(o_.cap, Duration::zero());
  Duration wait = std::clamp(o_.initial, Duration::zero(), cap);
  if (o_.factor <= 1 || wait == Duration::zero()) return wait;
  // Stops at the cap, so a huge n costs no more rounds than the growth needs.
  for (uint64_t i = 0; i < n && wait < cap; ++i) {
    // Compared before multiplying: a product past the cap may not be representable.
    if (wait.count() > cap.count() / o_.factor) return cap;
    wait *= o_.factor;
  }
  return std::min(wait, cap);
}

Backoff::Duration Backoff::Next(Duration atLeast) {
  const Duration wait = Next();
  // The sequence's own draw is already made, so atLeast changes this wait alone.
  return std::max(wait, std::clamp(atLeast, Duration::zero(), std::max(o_.cap, Duration::zero())));
}

}  // namespace vexo::backoff
