// The camera requests that every capability provider shares: one exchange with
// the camera that also recognises errors the camera reports inside a successful
// answer, the parameter update and the stream-profile update.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/camlib/vapix/operations.h"
#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/models/axis_capabilities/document.h"
#include "src/models/axis_capabilities/read_data.h"

namespace vexo::axis_capabilities {

// Sends one request; the answer's text for status 200 (or the camera's own error
// found in it), an HTTP error for any other status.
errors::Result<std::string> sendRequest(const Context& ctx, std::string_view method, devicerequester::Requester& req,
                                        const std::string& url, const std::optional<devicerequester::Body>& body,
                                        const devicerequester::RequestOptions& opts = {});

// A camera API that speaks JSON both ways: requests {"apiVersion", "method",
// "params"}, answers {"apiVersion", "method", "data"}.
struct JSONAPI {
  vapix::Operation op;     // vapix::kShutterGain
  const char* apiVersion;  // "2.0"
};

// The members every answer of such an API has; data is an empty object when
// the answer has none.
struct JSONAnswer {
  std::string apiVersion, method;
  nlohmann::json data = nlohmann::json::object();
};

// One exchange: the request (params left out when null) sent with the API's method through
// sendRequest; the answer's text, or sendRequest's error unchanged.
errors::Result<std::string> callJSONAPI(const Context& ctx, devicerequester::Requester& req, const JSONAPI& api,
                                        const char* method, const nlohmann::ordered_json& params = nullptr);
// Decodes an answer of such an API. Errors are "error during unmarshal: %v"
// around the decoder's text.
errors::Result<JSONAnswer> decodeJSONAnswer(const std::string& text);

// Sets one camera parameter.
errors::Result<void> updateParamCGI(const WriteData& writeData, const std::string& name, const std::string& value);

// Merges settings into the recording stream profile of the channel ("I<n>").
errors::Result<void> updateStreamProfile(const WriteData& writeData, const std::map<std::string, std::string>& settings,
                                         const std::string& channel);

}  // namespace vexo::axis_capabilities
