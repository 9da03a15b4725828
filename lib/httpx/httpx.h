// JSON answers of the local HTTP routes: a JSON value with its content type, and
// error answers {"code": <status>, "error": <text>} built from errorsx values.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/errorsx/errorsx.h"
#include "lib/platform/http/http.h"

namespace vexo::httpx {

// A ContextErr whose Fields are exactly {"status_code": code}, set after opts.
errorsx::ContextErr NewError(int code, std::string msg, const std::vector<errorsx::Option>& opts = {});
errorsx::ContextErr WrapError(int code, errors::Error cause, std::string msg,
                              const std::vector<errorsx::Option>& opts = {});

// Writes value as JSON (HTML characters escaped, one trailing newline) with
// "Content-Type: application/json" and "X-Content-Type-Options: nosniff".
void RespondJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value);
void RespondJSON(http::ResponseWriter& w, int status, const nlohmann::json& value);

// Answers err's status (its "status_code" field) with {"code":..., "error": text}.
void RespondError(http::ResponseWriter& w, const errorsx::ContextErr& err);
void RespondInternalServerError(http::ResponseWriter& w, std::string msg,
                                const std::vector<errorsx::Option>& opts = {});

// Keeps the first 1024 bytes of the calling thread's stack trace in Stack.
errorsx::Option WithStack();

}  // namespace vexo::httpx
