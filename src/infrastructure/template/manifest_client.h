// The two requests by which the device fetches its manifest text from the cloud's
// API gateway: the newer one with an ETag and the DMS channel ids, the older one
// with the hash of the manifest the device holds. Nothing is kept between calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/httplib/network/executor.h"

namespace vexo::infrastructure_template {

// "manifest not modified": the cloud answered 304 to the newer request.
const errors::Error& ErrManifestNotModified();
// "bad gateway status": the cloud answered 502 (or an error without a text).
const errors::Error& ErrBadGatewayStatus();

// The older request's JSON answer: the template text in standard base64.
struct Response {
  std::string Manifest;  // "manifest"
};

// GET <base>/api/v3/devices/<device id>/manifest with "Authorization: Bearer
// <token>", "If-None-Match: <etag>" when etag is not empty, and the query
// "channels=<ids joined by ','>" when there are channel ids. Returns the text. The
// answer's ETag goes to *etag_out on success and on a 304 (with
// ErrManifestNotModified); it is cleared on every other outcome.
errors::Result<std::string> GetCloudManifestV3(const Context& ctx, network::Executor& client, std::string_view base,
                                               std::string_view device_id,
                                               const std::vector<std::string>& channel_ids, std::string_view token,
                                               std::string_view etag, std::string* etag_out);

// GET <base>/api/v2/manifest/<device id>?skipCache=<flag> with the bearer token and
// "X-Config-Hash: <hash>" (sent even when empty), through the given client (the
// manifest manager's, as for the newer request). Returns the decoded template text.
errors::Result<std::string> GetCloudManifestV2(const Context& ctx, network::Executor& client, std::string_view base,
                                               std::string_view device_id, std::string_view token,
                                               std::string_view config_hash, bool skip_cache);

// Standard base64 with padding, decoded ("\r" and "\n" are skipped;
// "illegal base64 data at input byte N").
errors::Result<std::string> DecodeStdBase64(std::string_view in);

}  // namespace vexo::infrastructure_template
