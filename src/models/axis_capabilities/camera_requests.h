// The camera requests that every capability provider shares: one exchange with
// the camera that also recognises errors the camera reports inside a successful
// answer, the parameter update and the stream-profile update.
#pragma once

#include <any>
#include <map>
#include <optional>
#include <string>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/models/axis_capabilities/document.h"

namespace vexo::axis_capabilities {

// Sends one request; the answer's text for status 200 (or the camera's own error
// found in it), an HTTP error for any other status.
errors::Result<std::string> sendRequest(const Context& ctx, std::string_view method, devicerequester::Requester& req,
                                        const std::string& url, const std::optional<devicerequester::Body>& body,
                                        const devicerequester::RequestOptions& opts = {});

// Sets one camera parameter (write data type-erased).
errors::Result<void> updateParamCGI(const std::any& writeData, const std::string& name, const std::string& value);

// Merges settings into the recording stream profile of the channel ("I<n>").
errors::Result<void> updateStreamProfile(const std::any& writeData, const std::map<std::string, std::string>& settings,
                                         const std::string& channel);

}  // namespace vexo::axis_capabilities
