// Available and total memory from the kernel's meminfo table (values there are
// in kibibytes; the figures here are bytes). Every call reads afresh.
#pragma once

#include <cstdint>
#include <string>

#include "lib/platform/errors/error.h"

namespace vexo::memory {

struct MemoryInfo {
  uint64_t BytesAvailable = 0;
  uint64_t BytesTotal = 0;
};

// Reads "MemTotal" and "MemAvailable"; "could not parse /proc/meminfo" when
// either is missing or zero.
errors::Result<MemoryInfo> GetMemoryInfo(const std::string& meminfoPath = "/proc/meminfo");

}  // namespace vexo::memory
