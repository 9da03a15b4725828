// The requester of the cloud's peers that the device key signs for, the global
// registry and the device proxy: the camera requester's interface (Request with a
// Target, URL) over the one cloud client (network::Executor), which adds a bearer
// JWT signed with the device key for every request, and bounds each call by the
// cloud's limits (its time-out, the answer limit of the peer's answers: the JSON
// limit for the registry, the certificate limit for the device proxy).
//
// Its answers are judged as the camera requester judges its own (JudgeAnswer):
// a status from 200 to 399 is decoded by content type into the target (or the
// one status the target names), any other is an httperror::Error. Without an
// answer the texts are the camera requester's too: "unable to create request: %w"
// (a body, the address or the token could not be made; nothing sent) and
// "request failed: %w" (the context's error when it has ended by then).
//
// Safe for concurrent requests; it holds no state between them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/httplib/cloudvalue/cloudvalue.h"
#include "lib/httplib/network/executor.h"
#include "lib/platform/http/http.h"
#include "src/infrastructure/config/config.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/interface/identity/device_id_source.h"
#include "src/interface/identity/identity.h"

namespace vexo::requester {

struct CloudRequesterOptions {
  // The peer's base address: its path is the prefix of every path of URL.
  http::URL url;
  // Limit on the whole exchange of each request.
  std::chrono::nanoseconds timeout = network::kDefaultTimeout;
  // Largest answer body read into memory; a longer answer fails the request
  // ("request failed: %w") and nothing of it is kept.
  uint64_t max_answer_bytes = cloudvalue::kMaxJSONAnswerBytes;
  // Signs the token of each request (none sent when absent).
  std::shared_ptr<identity::KeyHandler> keys;
  // The tokens' subject, read at each request; "" when absent.
  identity::DeviceIDSource DeviceID;
  // ENABLE_HTTPS_SUPPORT: the camera transport's rule (certificates of loopback
  // hosts not checked when on).
  bool enable_https_support = false;
};

class CloudRequester : public devicerequester::Requester {
 public:
  explicit CloudRequester(CloudRequesterOptions opts);

  devicerequester::Reply Request(const Context& ctx, std::string_view method, std::string_view url,
                                 const std::optional<devicerequester::Body>& body,
                                 const devicerequester::Target& target,
                                 const devicerequester::RequestOptions& opts = {}) override;
  std::string URL(const std::vector<std::string>& parts) const override;

 private:
  http::URL base_url_;
  std::shared_ptr<identity::KeyHandler> keys_;
  identity::DeviceIDSource deviceID_;
  network::Executor executor_;
};

// The cloud requester from the settings a requester is made of: its URL,
// Timeout, KeyHandler, DeviceID and EnableHTTPSSupport (the camera's credentials
// have no use here), with the peer's answer limit. "invalid configuration: %w"
// when Sanitize refuses the settings.
errors::Result<std::shared_ptr<CloudRequester>> NewCloudRequester(
    config::BackendConfig cfg, uint64_t maxAnswerBytes = cloudvalue::kMaxJSONAnswerBytes);

}  // namespace vexo::requester
