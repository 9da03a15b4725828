/*
 * Answers three JSON routes of the camera double, for analytics metadata, stream status and object
 * analytics, from state that tests set and read back. A request is parsed, logged under its
 * operation, and then meets the switched-off and scripted answers before the normal one. Requests
 * as well as setters can change the configuration and the producers' channel flags, with mu_
 * guarding both sides. The metadata and stream routes use numeric error codes, the control route
 * strings.
 */
#include <algorithm>

#include "tests/fakes/camera_analytics.h"

namespace vexo::fakes {

namespace {

using nlohmann::json;

Answer JsonError(const std::string& method, int code, const std::string& message) {
  return Answer::Json(json{{"apiVersion", "1.0"}, {"method", method}, {"error", {{"code", code}, {"message", message}}}}.dump());
}

}  // namespace

CameraAnalytics::CameraAnalytics(CameraDouble& camera) {
  producers_ = {{"AnalyticsSceneDescription", "Analytics scene description", {{1, false}}}};
  oaConfig_ = json{{"devices", json::array({{{"id", 1}, {"type", "camera"}, {"isActive", false}, {"rotation", 0}}})},
                   {"metadataOverlay", json::array({{{"id", 0}, {"resolutions", json::array({"1920x1080"})}}})},
                   {"perspectives", json::array()},
                   {"scenarios", json::array()}};
  camera.On("POST", "axis-cgi/analyticsmetadataconfig.cgi",
            [this](http::ResponseWriter& w, http::Request& req) { WriteAnswer(w, ServeMetadata(req.body)); });
  camera.On("POST", "axis-cgi/streamstatus.cgi",
            [this](http::ResponseWriter& w, http::Request& req) { WriteAnswer(w, ServeStreams(req.body)); });
  camera.On("POST", "local/objectanalytics/control.cgi",
            [this](http::ResponseWriter& w, http::Request& req) { WriteAnswer(w, ServeControl(req.body)); });
}

void CameraAnalytics::SetProducers(std::vector<Producer> producers) {
  std::lock_guard lk(mu_);
  producers_ = std::move(producers);
}

std::vector<CameraAnalytics::Producer> CameraAnalytics::Producers() const {
  std::lock_guard lk(mu_);
  return producers_;
}

void CameraAnalytics::SetStreams(json streams) {
  std::lock_guard lk(mu_);
  streams_ = std::move(streams);
}

// Off means 404 even when a failure is scripted for the operation, as ServeStreams looks at this
// first.
void CameraAnalytics::SetStreamStatusAvailable(bool available) {
  std::lock_guard lk(mu_);
  streamStatus_ = available;
}

void CameraAnalytics::SetObjectAnalyticsRunning(bool running) {
  std::lock_guard lk(mu_);
  oaRunning_ = running;
}

void CameraAnalytics::SetFilterTypes(std::vector<std::string> types) {
  std::lock_guard lk(mu_);
  filterTypes_ = std::move(types);
}

void CameraAnalytics::SetConfiguration(json data) {
  std::lock_guard lk(mu_);
  oaConfig_ = std::move(data);
}

json CameraAnalytics::Configuration() const {
  std::lock_guard lk(mu_);
  return oaConfig_;
}

// Keyed by the request's method, or by kStreams for the stream route. An empty op matches metadata
// and control requests that carry no method string.
void CameraAnalytics::FailWith(const std::string& op, Answer answer) {
  std::lock_guard lk(mu_);
  failures_[op] = std::move(answer);
}

void CameraAnalytics::ClearFailure(const std::string& op) {
  std::lock_guard lk(mu_);
  failures_.erase(op);
}

std::vector<std::string> CameraAnalytics::Operations() const {
  std::lock_guard lk(mu_);
  return ops_;
}

// Takes no lock itself: the handlers call it with mu_ held.
std::optional<Answer> CameraAnalytics::Failure(const std::string& op) const {
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

Answer CameraAnalytics::ServeMetadata(const std::string& body) {
  json req = json::parse(body, nullptr, false);
  // Malformed input parses to a discarded value, not an exception, and value() throws on anything
  // but an object, hence the is_object test. Fetching the method as json lets a number there end
  // as an empty method, where asking for a string would throw.
  const std::string method = req.is_object() && req.value("method", json()).is_string() ? req["method"].get<std::string>() : "";
  std::lock_guard lk(mu_);
  ops_.push_back(method);
  if (auto f = Failure(method)) return *f;
  const std::string ctx = req.is_object() && req.value("context", json()).is_string() ? req["context"].get<std::string>() : "";
  if (method == kListProducers) {
    // Starts as an explicit array, since a default json is null and an empty producer list has to
    // read as [].
    json list = json::array();
    for (const auto& p : producers_) {
      json channels = json::array();
      for (const auto& [c, on] : p.channels) channels.push_back({{"channel", c}, {"enabled", on}});
      list.push_back({{"name", p.name}, {"niceName", p.niceName}, {"videochannels", channels}});
    }
    return Answer::Json(
        json{{"apiVersion", "1.0"}, {"context", ctx}, {"method", method}, {"data", {{"producers", list}}}}.dump());
  }
  if (method == kSetProducers) {
    // A missing params or producers falls through to null and gets error 2004. req is an object
    // here, since its method matched.
    const json producers = req.value("params", json::object()).value("producers", json());
    if (!producers.is_array()) return JsonError(method, 2004, "Invalid parameter");
    for (const auto& entry : producers) {
      auto it = std::find_if(producers_.begin(), producers_.end(),
                             [&](const Producer& p) { return entry.value("name", "") == p.name; });
      if (it == producers_.end()) return JsonError(method, 2004, "Unknown producer");
      for (const auto& c : entry.value("videochannels", json::array())) {
        // Changes channels the producer already has: with the initial channel 1 off, an entry with
        // channel 1 and enabled true turns it on, while one for channel 2 is ignored. Without
        // enabled the flag stays as it was.
        for (auto& [num, on] : it->channels) {
          if (num == c.value("channel", -1)) on = c.value("enabled", on);
        }
      }
    }
    return Answer::Json(json{{"apiVersion", "1.0"}, {"context", ctx}, {"method", method}, {"data", json::object()}}.dump());
  }
  return JsonError(method, 2002, "Method not supported");
}

Answer CameraAnalytics::ServeStreams(const std::string& body) {
  json req = json::parse(body, nullptr, false);
  std::lock_guard lk(mu_);
  // Logged under a fixed name whatever the body says, so malformed and refused requests count too.
  ops_.push_back(kStreams);
  if (!streamStatus_) return Answer::Text("Not Found\n", 404);
  if (auto f = Failure(kStreams)) return *f;
  if (!req.is_object() || req.value("method", "") != kStreams) return JsonError("", 2002, "Method not supported");
  return Answer::Json(json{{"apiVersion", "1.0"}, {"method", kStreams}, {"data", {{"streams", streams_}}}}.dump());
}

Answer CameraAnalytics::ServeControl(const std::string& body) {
  json req = json::parse(body, nullptr, false);
  const std::string method = req.is_object() && req.value("method", json()).is_string() ? req["method"].get<std::string>() : "";
  std::lock_guard lk(mu_);
  ops_.push_back(method);
  // Comes after the logging and before the scripted failure, so a stopped application answers 503
  // in either case and the attempt still shows in Operations().
  if (!oaRunning_) return Answer::Text("Service Unavailable\n", 503);
  if (auto f = Failure(method)) return *f;
  if (method == kCapabilities) {
    json filters = json::array();
    for (const auto& t : filterTypes_) filters.push_back({{"type", t}});
    return Answer::Json(json{{"apiVersion", "1.0"},
                             {"context", ""},
                             {"method", method},
                             {"data",
                              {{"filters", filters},
                               {"triggers", json::array({{{"type", "includeArea"}}})},
                               {"objectClassifications", json::array({{{"type", "human"}}})}}}}
                            .dump());
  }
  if (method == kGetConfiguration) {
    return Answer::Json(json{{"apiVersion", "1.0"}, {"context", ""}, {"method", method}, {"data", oaConfig_}}.dump());
  }
  if (method == kSetConfiguration) {
    // An absent params becomes null and is refused like any non-object, leaving oaConfig_ as it
    // was. The error is built here and not by JsonError, whose code is a number.
    const json params = req.value("params", json());
    if (!params.is_object()) {
      return Answer::Json(json{{"apiVersion", "1.0"},
                               {"method", method},
                               {"error", {{"code", "2004"}, {"message", "Invalid parameter"}}}}
                              .dump());
    }
    // Replaces the whole configuration with no merging: params holding just scenarios leaves the
    // next read without devices.
    oaConfig_ = params;
    return Answer::Json(json{{"apiVersion", "1.0"}, {"context", ""}, {"method", method}, {"data", json::object()}}.dump());
  }
  return Answer::Json(
      json{{"apiVersion", "1.0"}, {"method", method}, {"error", {{"code", "2002"}, {"message", "Method not supported"}}}}.dump());
}

}  // namespace vexo::fakes
