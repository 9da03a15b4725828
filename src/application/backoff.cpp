#include "src/application/backoff.h"

namespace vexo::application {

Backoff::Duration Backoff::NextBackOff() {
  const uint64_t n = attempt_.fetch_add(1);
  Duration wait = initial_;
  for (uint64_t i = 0; i < n && wait < max_; ++i) wait *= 2;
  return wait < max_ ? wait : max_;
}

}  // namespace vexo::application
