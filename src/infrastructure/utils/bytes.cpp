/*
 * Scales a byte count to the largest 1024-based unit it reaches and prints two decimals; the
 * signed overload prints negatives unscaled and hands the rest to the unsigned one.
 */
#include "src/infrastructure/utils/bytes.h"

#include <cstdio>

namespace vexo::utils {

namespace {

std::string Fixed(double v, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %s", v, unit);
  return buf;
}

}  // namespace

std::string BytesToString(uint64_t b) {
  constexpr uint64_t KB = 1024, MB = KB * 1024, GB = MB * 1024, TB = GB * 1024;
  // Units are tried from the largest down, before rounding: 1048575 is below MB, so it prints as
  // 1024.00 KB.
  if (b >= TB) return Fixed(static_cast<double>(b) / static_cast<double>(TB), "TB");
  if (b >= GB) return Fixed(static_cast<double>(b) / static_cast<double>(GB), "GB");
  if (b >= MB) return Fixed(static_cast<double>(b) / static_cast<double>(MB), "MB");
  if (b >= KB) return Fixed(static_cast<double>(b) / static_cast<double>(KB), "KB");
  return std::to_string(b) + " Bytes";
}

std::string BytesToString(int64_t b) {
  if (b < 0) return std::to_string(b) + " Bytes";
  return BytesToString(static_cast<uint64_t>(b));
}

}  // namespace vexo::utils
