// Waits until a condition that another thread makes true holds, or the limit
// passes: a bound for a slow machine, not a timing assertion.
#pragma once

#include <chrono>
#include <thread>

namespace vexo::support {

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vexo::support
