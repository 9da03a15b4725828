// Closing on the way out, where a failure can only be logged.
#pragma once

#include <functional>
#include <string_view>

#include "lib/platform/errors/error.h"

namespace vexo::util {

// Logs "error while closing resource" with "operation" and "error".
void LogCloseFailure(std::string_view operation, const errors::Error& err);

// Closes c (anything with `Result<void> Close()`); a failure is logged.
template <class C>
void CloseOrLog(C& c, std::string_view operation) {
  errors::Result<void> r = c.Close();
  if (!r) LogCloseFailure(operation, r.error());
}

inline void CloseOrLog(const std::function<errors::Result<void>()>& close, std::string_view operation) {
  errors::Result<void> r = close();
  if (!r) LogCloseFailure(operation, r.error());
}

}  // namespace vexo::util
