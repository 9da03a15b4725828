// The EFF large word list (7,776 words), embedded in the binary at build time.
#pragma once

#include <span>
#include <string_view>

namespace vexo::passphrase {

inline constexpr size_t kWordListSize = 7776;

// The words in list order (the order of their dice numbers).
std::span<const std::string_view> EFFLargeWordList();

}  // namespace vexo::passphrase
