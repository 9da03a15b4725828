/*
 * Turns exceptions into log entries at the edge of a handler or a task. Both guards catch
 * everything, describe the exception through PanicValue and add the text of StackTrace; the HTTP
 * one then also answers the request.
 */
#include "src/infrastructure/utils/recover.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "src/logger/logger.h"

namespace vexo::utils {

namespace {

// The text of what was thrown; rethrows nothing.
std::string PanicValue(std::exception_ptr e) {
  // Rethrowing is how the type behind an exception_ptr is found; types without a handler of their
  // own, such as int, end in the last one.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    return "unknown panic";
  }
}

}  // namespace

std::string StackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  // The names come in one malloc'd block, so a single free releases them; on failure the pointer
  // is null and each frame prints as "?".
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols ? symbols[i] : "?";
    out += '\n';
  }
  std::free(symbols);
  return out;
}

http::Handler RecoverHttpMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& req) {
    try {
      next(w, req);
    } catch (...) {
      logger::Error("recovered from panic", {logger::String("error", PanicValue(std::current_exception())),
                                             logger::String("stack", StackTrace())});
      w.WriteHeader(500);
      (void)w.Write("Internal Server Error");
    }
  };
}

void RecoverAndLog(std::string_view label, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    logger::Error("recovered from panic", {logger::String("context", label),
                                           logger::String("error", PanicValue(std::current_exception())),
                                           logger::String("stack", StackTrace())});
  }
}

}  // namespace vexo::utils
