// The built-in list of local service health probes and its validation.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/platform/errors/error.h"

namespace vexo::health_check {

// One local service health probe.
struct ACAPHealthChecker {
  std::string Name;
  std::string URL;   // scheme and host, "http://127.0.0.1"
  std::string Path;  // "/api/v1/health"
  int64_t Port = 0;
  std::chrono::nanoseconds Timeout{0};       // one try
  std::chrono::nanoseconds RetryDelay{0};    // between tries
  std::chrono::nanoseconds RetryTimeout{0};  // after which the probe gives up

  bool operator==(const ACAPHealthChecker&) const = default;
};

// The built-in probes (the local video manager's health route). No setting changes them.
std::vector<ACAPHealthChecker> HealthCheckers();

// Checks the entries in order and returns the first fault; nil for an empty list.
errors::Result<void> ValidateHealthCheckers(const std::vector<ACAPHealthChecker>& checkers);

}  // namespace vexo::health_check
