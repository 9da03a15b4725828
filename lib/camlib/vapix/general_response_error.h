// The error that a camera's "general response" answer reports.
#pragma once

#include <string>

namespace vexo::vapix {

struct GeneralResponseError {
  std::string Name;         // the answer's root element (local name)
  std::string Code;         // "ErrorCode"
  std::string Description;  // "ErrorDescription"
};

}  // namespace vexo::vapix
