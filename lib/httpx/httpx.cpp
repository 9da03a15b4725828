/*
 * Builds errors that carry an HTTP status in their fields, and writes them or plain values as JSON
 * answers. The error helpers narrow down to one path: RespondInternalServerError makes an error,
 * RespondError turns it into a body, and RespondJSON encodes and sends that. Nothing reaches the
 * writer until encoding has succeeded, because an encoding failure is itself answered through the
 * same path.
 */
#include "lib/httpx/httpx.h"

#include <execinfo.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "lib/platform/gojson/gojson.h"

namespace vexo::httpx {

namespace {

constexpr size_t kStackLimit = 1024;

errorsx::ContextErr WithStatus(errorsx::ContextErr e, int code) {
  // Replaces the whole map instead of adding a key, so fields that the options set are dropped as
  // well.
  e.Fields = {{"status_code", code}};
  return e;
}

template <class Json>
void RespondJSONImpl(http::ResponseWriter& w, int status, const Json& value) {
  std::string encoded;
  try {
    encoded = gojson::Marshal(value);
  } catch (const std::exception&) {
    // Comes back into this function once more, with a body of just an integer and a fixed ASCII
    // text.
    RespondInternalServerError(w, "failed to encode json", {WithStack()});
    return;
  }
  encoded += '\n';
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  // Headers are set before this call, as they go out with the status.
  w.WriteHeader(status);
  (void)w.Write(encoded);
}

}  // namespace

errorsx::ContextErr NewError(int code, std::string msg, const std::vector<errorsx::Option>& opts) {
  return WithStatus(errorsx::New(std::move(msg), opts), code);
}

errorsx::ContextErr WrapError(int code, errors::Error cause, std::string msg,
                              const std::vector<errorsx::Option>& opts) {
  return WithStatus(errorsx::Wrap(std::move(cause), std::move(msg), opts), code);
}

void RespondJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  RespondJSONImpl(w, status, value);
}

void RespondJSON(http::ResponseWriter& w, int status, const nlohmann::json& value) {
  RespondJSONImpl(w, status, value);
}

void RespondError(http::ResponseWriter& w, const errorsx::ContextErr& err) {
  // Stays 500 when the field is missing or holds something other than an integer.
  int status = 500;
  auto it = err.Fields.find("status_code");
  if (it != err.Fields.end() && it->second.is_number_integer()) status = it->second.get<int>();
  // nlohmann::json keeps its keys sorted: "code" before "error".
  nlohmann::json body = {{"code", status}, {"error", err.Text()}};
  RespondJSON(w, status, body);
}

void RespondInternalServerError(http::ResponseWriter& w, std::string msg, const std::vector<errorsx::Option>& opts) {
  RespondError(w, NewError(500, std::move(msg), opts));
}

errorsx::Option WithStack() {
  // The trace is taken when the option is applied to an error, not when WithStack() is called.
  return [](errorsx::ContextErr& e) {
    void* frames[64];
    int n = backtrace(frames, 64);
    char** symbols = backtrace_symbols(frames, n);
    std::string trace;
    if (symbols != nullptr) {
      for (int i = 0; i < n && trace.size() < kStackLimit; ++i) {
        trace += symbols[i];
        trace += '\n';
      }
      // backtrace_symbols allocates the array and its strings as one block, so a single free
      // releases them all.
      std::free(symbols);
    }
    // The loop checks the size before each frame, so the last one appended may run past the limit.
    if (trace.size() > kStackLimit) trace.resize(kStackLimit);
    e.Stack = std::move(trace);
  };
}

}  // namespace vexo::httpx
