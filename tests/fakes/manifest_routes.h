// The cloud's manifest routes for the cloud double: the newer route answers 200
// with an ETag, or 304 when the request's If-None-Match names the current ETag;
// the older route answers the text in base64 under "manifest". Either can be made
// to answer a fixed status instead (a 404 that sends the agent to the older route,
// a 502, ...).
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/cloud_double.h"

namespace vexo::fakes {

class ManifestRoutes {
 public:
  // Mounts both routes on the double.
  explicit ManifestRoutes(CloudDouble& cloud);

  // The manifest text (a template) and the ETag that goes with it.
  void SetManifest(std::string text, std::string etag);
  // 0 serves the manifest; any other status is answered with {"error": text}
  // (and a Retry-After header when retry_after is not empty).
  void SetV3Status(int status, std::string error_text = "", std::string retry_after = "");
  void SetV2Status(int status, std::string error_text = "", std::string retry_after = "");

  // The answers of the next newer-route requests, one each in order, before the
  // fixed status applies again: status 0 serves the manifest, any other is
  // answered as SetV3Status answers it.
  struct Reply {
    int status = 0;
    std::string error_text;
    std::string retry_after;
  };
  void ScriptV3(std::vector<Reply> replies);
  // When each newer-route request arrived (the steady clock), in order.
  std::vector<std::chrono::steady_clock::time_point> V3Arrivals();

 private:
  void ServeV3(http::ResponseWriter& w, http::Request& req);
  void ServeV2(http::ResponseWriter& w, http::Request& req);

  std::mutex mu_;
  std::string text_;
  std::string etag_;
  int v3_status_ = 0;
  std::deque<Reply> v3_script_;
  std::vector<std::chrono::steady_clock::time_point> v3_arrivals_;
  std::string v3_error_, v3_retry_after_;
  int v2_status_ = 0;
  std::string v2_error_, v2_retry_after_;
};

// Standard base64 with padding.
std::string Base64Encode(std::string_view data);

}  // namespace vexo::fakes
