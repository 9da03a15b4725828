#include "tests/fakes/camera_config.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tests/fakes/encoding.h"

namespace vexo::fakes {

namespace {

using nlohmann::json;

Answer JsonError(const std::string& method, int code, const std::string& message) {
  return Answer::Json(json{{"apiVersion", "1.0"}, {"method", method}, {"error", {{"code", code}, {"message", message}}}}.dump());
}

// Each value of a "name,name" list.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t comma = s.find(',', at);
    if (comma == std::string::npos) comma = s.size();
    if (comma > at) out.push_back(s.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

}  // namespace

CameraConfig::CameraConfig(CameraDouble& camera) {
  params_["root.Recording.DefaultSplitDuration"] = "15";
  Install(camera);
}

void CameraConfig::SetAPIs(std::vector<API> apis) {
  std::lock_guard lk(mu_);
  apis_ = std::move(apis);
}

void CameraConfig::SetDiscoveryError(std::optional<std::pair<int, std::string>> error) {
  std::lock_guard lk(mu_);
  discoveryError_ = std::move(error);
}

void CameraConfig::SetParam(const std::string& name, const std::string& value) {
  std::lock_guard lk(mu_);
  params_[name] = value;
}

std::optional<std::string> CameraConfig::Param(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = params_.find(name);
  if (it == params_.end()) return std::nullopt;
  return it->second;
}

void CameraConfig::SetProfiles(std::vector<Profile> profiles) {
  std::lock_guard lk(mu_);
  profiles_ = std::move(profiles);
}

std::vector<CameraConfig::Profile> CameraConfig::Profiles() const {
  std::lock_guard lk(mu_);
  return profiles_;
}

void CameraConfig::SetRecordings(std::vector<Recording> recordings) {
  std::lock_guard lk(mu_);
  recordings_ = std::move(recordings);
}

void CameraConfig::FailWith(const std::string& op, Answer answer) {
  std::lock_guard lk(mu_);
  failures_[op] = std::move(answer);
}

void CameraConfig::ClearFailure(const std::string& op) {
  std::lock_guard lk(mu_);
  failures_.erase(op);
}

std::vector<std::string> CameraConfig::Operations() const {
  std::lock_guard lk(mu_);
  return ops_;
}

std::optional<Answer> CameraConfig::Failure(const std::string& op) const {
  std::lock_guard lk(mu_);
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

Answer CameraConfig::ServeParam(const http::Values& q) {
  const std::string action = q.Get("action");
  if (action == "list") {
    if (auto f = Failure(kParamList)) return *f;
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& group : SplitComma(q.Get("group"))) {
      bool any = false;
      for (const auto& [name, value] : params_) {
        if (name == group || name.rfind(group + ".", 0) == 0) {
          out += name + "=" + value + "\n";
          any = true;
        }
      }
      if (!any) out += "# Error: Error -1 getting param in group '" + group + "'\n";
    }
    return Answer::Text(out);
  }
  if (action == "update") {
    if (auto f = Failure(kParamUpdate)) return *f;
    std::lock_guard lk(mu_);
    // Unknown parameters are taken as new ones, so the agent's other updates
    // (such as the SD card's mount settings) pass here as on the onboarding camera.
    for (const auto& [key, values] : q.Map()) {
      if (key == "action" || values.empty()) continue;
      params_[key] = values.back();
      ops_.push_back(std::string(kParamUpdate) + " " + key + "=" + values.back());
    }
    return Answer::Text("OK");
  }
  return Answer::Text("# Request failed: Invalid action\n", 400);
}

Answer CameraConfig::ServeProfiles(const std::string& body) {
  json req = json::parse(body, nullptr, false);
  if (!req.is_object() || !req.contains("method") || !req["method"].is_string()) {
    return JsonError("", 4002, "JSON input error");
  }
  const std::string method = req["method"];
  const json params = req.value("params", json::object());
  if (method == "list") {
    if (auto f = Failure(kProfileList)) return *f;
    // Either list name works as the filter; an empty list means every profile.
    std::vector<std::string> names;
    for (const char* key : {"streamProfileName", "streamProfile"}) {
      if (params.contains(key) && params[key].is_array()) {
        for (const auto& n : params[key]) {
          if (n.is_string()) names.push_back(n);
          if (n.is_object() && n.contains("name") && n["name"].is_string()) names.push_back(n["name"]);
        }
      }
    }
    std::lock_guard lk(mu_);
    json list = json::array();
    for (const auto& p : profiles_) {
      if (!names.empty() && std::find(names.begin(), names.end(), p.name) == names.end()) continue;
      list.push_back({{"name", p.name}, {"description", p.description}, {"parameters", p.parameters}});
    }
    return Answer::Json(
        json{{"apiVersion", "1.0"}, {"method", "list"}, {"data", {{"streamProfile", list}, {"maxProfiles", 26}}}}.dump());
  }
  if (method == "create") {
    if (auto f = Failure(kProfileCreate)) return *f;
    if (!params.contains("streamProfile") || !params["streamProfile"].is_array()) {
      return JsonError("create", 4002, "JSON input error");
    }
    std::lock_guard lk(mu_);
    std::vector<Profile> added;
    for (const auto& p : params["streamProfile"]) {
      if (!p.is_object() || !p.contains("name") || !p["name"].is_string()) return JsonError("create", 4002, "JSON input error");
      Profile np{p["name"], p.value("description", ""), p.value("parameters", "")};
      for (const auto& existing : profiles_) {
        if (existing.name == np.name) return JsonError("create", 2200, "Profile already exists: " + np.name);
      }
      added.push_back(std::move(np));
    }
    for (auto& p : added) {
      ops_.push_back(std::string(kProfileCreate) + " " + p.name + " " + p.parameters);
      profiles_.push_back(std::move(p));
    }
    return Answer::Json(json{{"apiVersion", "1.0"}, {"method", "create"}, {"data", json::object()}}.dump());
  }
  return JsonError(method, 2002, "Method not supported");
}

Answer CameraConfig::ServeRecordings(const http::Values& q) const {
  if (auto f = Failure(kRecordList)) return *f;
  std::lock_guard lk(mu_);
  std::vector<Recording> out;
  for (const auto& r : recordings_) {
    if (!q.Get("eventid").empty() && r.eventid != q.Get("eventid")) continue;
    if (!q.Get("source").empty() && r.source != q.Get("source")) continue;
    out.push_back(r);
  }
  const std::string order = q.Get("sortorder");
  if (order == "ascending" || order == "descending") {
    std::stable_sort(out.begin(), out.end(), [&](const Recording& a, const Recording& b) {
      return order == "ascending" ? a.starttime < b.starttime : a.starttime > b.starttime;
    });
  }
  const std::string total = std::to_string(out.size());
  if (!q.Get("maxnumberofresults").empty()) {
    const long n = std::strtol(q.Get("maxnumberofresults").c_str(), nullptr, 10);
    if (n >= 0 && static_cast<size_t>(n) < out.size()) out.resize(static_cast<size_t>(n));
  }
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<root xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:noNamespaceSchemaLocation=\"http://www.axis.com/vapix/http_cgi/recording/list1.xsd\">\n"
      "  <recordings totalnumberofrecordings=\"" + total + "\" numberofrecordings=\"" + std::to_string(out.size()) +
      "\">\n";
  for (const auto& r : out) {
    body += "    <recording diskid=\"SD_DISK\" recordingid=\"" + XMLEscape(r.recordingid) + "\" starttime=\"" +
            XMLEscape(r.starttime) + "\" starttimelocal=\"\" stoptime=\"" + XMLEscape(r.stoptime) +
            "\" stoptimelocal=\"\" recordingtype=\"continuous\" eventid=\"" + XMLEscape(r.eventid) +
            "\" eventtrigger=\"continuous\" recordingstatus=\"" + XMLEscape(r.status) + "\" source=\"" +
            XMLEscape(r.source) + "\" locked=\"No\">\n      <video mimetype=\"video/x-h264\" width=\"" + XMLEscape(r.width) +
            "\" height=\"" + XMLEscape(r.height) + "\" framerate=\"" + XMLEscape(r.framerate) + "\" resolution=\"" +
            XMLEscape(r.resolution) + "\"/>\n    </recording>\n";
  }
  body += "  </recordings>\n</root>\n";
  return Answer::Xml(std::move(body));
}

void CameraConfig::Install(CameraDouble& camera) {
  camera.On("POST", "axis-cgi/apidiscovery.cgi", [this](http::ResponseWriter& w, http::Request& req) {
    if (auto f = Failure(kDiscovery)) return WriteAnswer(w, *f);
    json in = json::parse(req.body, nullptr, false);
    if (!in.is_object() || in.value("method", "") != "getApiList") {
      return WriteAnswer(w, JsonError(in.is_object() ? in.value("method", "") : "", 2002, "Method not supported"));
    }
    std::lock_guard lk(mu_);
    json out{{"apiVersion", "1.0"}, {"method", "getApiList"}};
    if (discoveryError_) {
      out["error"] = {{"code", discoveryError_->first}, {"message", discoveryError_->second}};
    } else {
      json list = json::array();
      for (const auto& a : apis_) list.push_back({{"id", a.id}, {"version", a.version}, {"name", a.name}, {"docURL", a.docURL}});
      out["data"] = {{"apiList", list}};
    }
    WriteAnswer(w, Answer::Json(out.dump()));
  });

  camera.On("GET", "axis-cgi/param.cgi",
            [this](http::ResponseWriter& w, http::Request& req) { WriteAnswer(w, ServeParam(req.url.Query())); });
  camera.On("POST", "axis-cgi/param.cgi", [this](http::ResponseWriter& w, http::Request& req) {
    auto form = http::Values::Parse(req.body);
    if (!form) return WriteAnswer(w, Answer::Text("# Request failed: bad form\n", 400));
    WriteAnswer(w, ServeParam(*form));
  });

  camera.On("POST", "axis-cgi/streamprofile.cgi",
            [this](http::ResponseWriter& w, http::Request& req) { WriteAnswer(w, ServeProfiles(req.body)); });

  camera.On("GET", "axis-cgi/record/list.cgi",
            [this](http::ResponseWriter& w, http::Request& req) { WriteAnswer(w, ServeRecordings(req.url.Query())); });
}

}  // namespace vexo::fakes
