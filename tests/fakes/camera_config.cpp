/*
 * Answers the API discovery route from a scriptable list and owns the parameter and stream
 * doubles, which are built on the same camera. A request is checked first against a scripted
 * failure, then for its method, and only then answered with the list or the scripted error. The
 * list, error and failures share one mutex. The handler captures this object, which must outlive
 * its use by the camera.
 */
#include "tests/fakes/camera_config.h"

#include <nlohmann/json.hpp>

#include "tests/fakes/encoding.h"

namespace vexo::fakes {

namespace {

using nlohmann::json;

// Errors of the API travel in the JSON body under "error", beside the echoed method.
Answer DiscoveryError(const std::string& method, int code, const std::string& message) {
  return Answer::Json(json{{"apiVersion", "1.0"}, {"method", method}, {"error", {{"code", code}, {"message", message}}}}.dump());
}

}  // namespace

CameraConfig::CameraConfig(CameraDouble& camera) : params(camera), streams(camera) { Install(camera); }

void CameraConfig::SetAPIs(std::vector<API> apis) {
  std::lock_guard lk(mu_);
  apis_ = std::move(apis);
}

void CameraConfig::SetAPIIDs(const std::vector<std::string>& ids) {
  std::vector<API> apis;
  // An id "x" becomes id "x", version "1.0", name "x" and an empty docURL.
  for (const auto& id : ids) apis.push_back({id, "1.0", id, ""});
  SetAPIs(std::move(apis));
}

void CameraConfig::SetDiscoveryError(std::optional<std::pair<int, std::string>> error) {
  std::lock_guard lk(mu_);
  discoveryError_ = std::move(error);
}

void CameraConfig::FailWith(const std::string& op, Answer answer) {
  std::lock_guard lk(mu_);
  failures_[op] = std::move(answer);
}

void CameraConfig::ClearFailure(const std::string& op) {
  std::lock_guard lk(mu_);
  failures_.erase(op);
}

std::optional<Answer> CameraConfig::Failure(const std::string& op) const {
  std::lock_guard lk(mu_);
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

void CameraConfig::Install(CameraDouble& camera) {
  camera.On("POST", "axis-cgi/apidiscovery.cgi", [this](http::ResponseWriter& w, http::Request& req) {
    // Failure() takes and frees the mutex itself, so it has to run before this handler locks it.
    if (auto f = Failure(kDiscovery)) return WriteAnswer(w, *f);
    // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
    // gets the error answer below.
    json in = json::parse(req.body, nullptr, false);
    if (!in.is_object() || in.value("method", "") != "getApiList") {
      return WriteAnswer(w, DiscoveryError(in.is_object() ? in.value("method", "") : "", 2002, "Method not supported"));
    }
    std::lock_guard lk(mu_);
    json out{{"apiVersion", "1.0"}, {"method", "getApiList"}};
    // The answer carries either "error" or "data", not both.
    if (discoveryError_) {
      out["error"] = {{"code", discoveryError_->first}, {"message", discoveryError_->second}};
    } else {
      json list = json::array();
      for (const auto& a : apis_) list.push_back({{"id", a.id}, {"version", a.version}, {"name", a.name}, {"docURL", a.docURL}});
      out["data"] = {{"apiList", list}};
    }
    WriteAnswer(w, Answer::Json(out.dump()));
  });
}

}  // namespace vexo::fakes
