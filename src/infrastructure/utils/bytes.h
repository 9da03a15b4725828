// Human-readable byte counts in units of 1024 ("1.50 KB", "-5 Bytes").
#pragma once

#include <cstdint>
#include <string>

namespace vexo::utils {

std::string BytesToString(int64_t bytes);
std::string BytesToString(uint64_t bytes);

}  // namespace vexo::utils
