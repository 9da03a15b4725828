// Guards at the few points where a failure thrown by a task or a handler is
// caught instead of ending the process.
#pragma once

#include <functional>
#include <string_view>

#include "lib/platform/http/http.h"

namespace vexo::utils {

// Runs the handler; when it throws, logs "recovered from panic" with "error" and
// "stack" and answers 500 "Internal Server Error".
http::Handler RecoverHttpMiddleware(http::Handler next);

// Runs a task's body; when it throws, logs "recovered from panic" with
// "context" (the label), "error" and "stack", and the task ends normally.
void RecoverAndLog(std::string_view label, const std::function<void()>& body);

// The calling thread's stack as text.
std::string StackTrace();

}  // namespace vexo::utils
