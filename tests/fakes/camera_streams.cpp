#include "tests/fakes/camera_streams.h"

#include <nlohmann/json.hpp>

#include "tests/fakes/encoding.h"

namespace vexo::fakes {

namespace {
using json = nlohmann::json;
Answer Error(const std::string& method, int code, const std::string& message) {
  return Answer::Json(json{{"apiVersion", "1.0"}, {"method", method}, {"error", {{"code", code}, {"message", message}}}}
                          .dump());
}
}  // namespace

CameraStreams::CameraStreams(CameraDouble& camera) { Install(camera); }

void CameraStreams::SetProfiles(std::vector<StreamProfile> profiles) {
  std::lock_guard lk(mu_);
  profiles_ = std::move(profiles);
}
std::vector<StreamProfile> CameraStreams::Profiles() const {
  std::lock_guard lk(mu_);
  return profiles_;
}
std::optional<StreamProfile> CameraStreams::Profile(const std::string& name) const {
  std::lock_guard lk(mu_);
  for (const auto& p : profiles_)
    if (p.name == name) return p;
  return std::nullopt;
}
void CameraStreams::SetStrengths(std::vector<std::string> strengths) {
  std::lock_guard lk(mu_);
  strengths_ = std::move(strengths);
}
void CameraStreams::SetGains(int64_t source, std::vector<GainItem> items, int64_t current) {
  std::lock_guard lk(mu_);
  gains_[source] = {std::move(items), current};
}
void CameraStreams::SetShutters(int64_t source, std::vector<ShutterItem> items, int64_t current) {
  std::lock_guard lk(mu_);
  shutters_[source] = {std::move(items), current};
}
int64_t CameraStreams::CurrentGain(int64_t source) const {
  std::lock_guard lk(mu_);
  auto it = gains_.find(source);
  return it == gains_.end() ? -1 : it->second.second;
}
int64_t CameraStreams::CurrentShutter(int64_t source) const {
  std::lock_guard lk(mu_);
  auto it = shutters_.find(source);
  return it == shutters_.end() ? -1 : it->second.second;
}
void CameraStreams::SetRecording(const std::string& eventID, Recording r) {
  std::lock_guard lk(mu_);
  rules_[eventID].recording = std::move(r);
}
void CameraStreams::RuleRemoved(const std::string& eventID) {
  std::lock_guard lk(mu_);
  auto& r = rules_[eventID];
  r.removed = true;
  r.recording.status = "completed";
}
void CameraStreams::RuleAdded(const std::string& eventID, int listingsUntilRecording) {
  std::lock_guard lk(mu_);
  auto& r = rules_[eventID];
  r.removed = false;
  r.listingsLeft = listingsUntilRecording;
}
std::vector<std::string> CameraStreams::Operations() const {
  std::lock_guard lk(mu_);
  return ops_;
}
size_t CameraStreams::Count(const std::string& prefix) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& o : ops_) n += o.rfind(prefix, 0) == 0;
  return n;
}
void CameraStreams::ClearOperations() {
  std::lock_guard lk(mu_);
  ops_.clear();
}

void CameraStreams::Install(CameraDouble& camera) {
  camera.On("POST", "axis-cgi/streamprofile.cgi",
            [this](http::ResponseWriter& w, http::Request& req) { WriteAnswer(w, ServeProfiles(req.body)); });
  camera.On("GET", "axis-cgi/zipstream/liststrengths.cgi", [this](http::ResponseWriter& w, http::Request&) {
    std::lock_guard lk(mu_);
    ops_.push_back("liststrengths");
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZipStreamResponse SchemaVersion=\"1.0\">"
                    "<Success><ListStrengthsSuccess>";
    for (const auto& s : strengths_) x += "<Strength>" + XMLEscape(s) + "</Strength>";
    x += "</ListStrengthsSuccess></Success></ZipStreamResponse>\n";
    WriteAnswer(w, Answer::Xml(x));
  });
  camera.On("POST", "axis-cgi/shuttergain.cgi",
            [this](http::ResponseWriter& w, http::Request& req) { WriteAnswer(w, ServeShutterGain(req.body)); });
  camera.On("GET", "axis-cgi/record/list.cgi",
            [this](http::ResponseWriter& w, http::Request& req) { WriteAnswer(w, ServeRecordings(req.url.Query())); });
}

Answer CameraStreams::ServeProfiles(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  std::string method = j.is_object() ? j.value("method", "") : "";
  std::lock_guard lk(mu_);
  if (method == "list") {
    ops_.push_back("streamprofile list");
    json list = json::array();
    for (const auto& p : profiles_)
      list.push_back({{"name", p.name}, {"description", p.description}, {"parameters", p.parameters}});
    return Answer::Json(json{{"apiVersion", "1.0"}, {"method", "list"}, {"data", {{"streamProfile", list}}}}.dump());
  }
  if (method == "update") {
    if (!j.contains("params") || !j["params"].contains("streamProfile") || !j["params"]["streamProfile"].is_array()) {
      ops_.push_back("streamprofile update <bad>");
      return Error(method, 2101, "Invalid parameter");
    }
    for (const auto& p : j["params"]["streamProfile"]) {
      std::string name = p.value("name", ""), params = p.value("parameters", "");
      ops_.push_back("streamprofile update " + name + " " + params);
      bool found = false;
      for (auto& mine : profiles_) {
        if (mine.name != name) continue;
        mine.parameters = params;
        mine.description = p.value("description", mine.description);
        found = true;
      }
      if (!found) return Error(method, 2107, "Profile not found");
    }
    return Answer::Json(json{{"apiVersion", "1.0"}, {"method", "update"}, {"data", json::object()}}.dump());
  }
  ops_.push_back("streamprofile " + method);
  return Error(method, 2002, "Method not supported");
}

Answer CameraStreams::ServeShutterGain(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  std::string method = j.is_object() ? j.value("method", "") : "";
  json params = j.is_object() && j.contains("params") ? j["params"] : json::object();
  std::lock_guard lk(mu_);
  ops_.push_back("shuttergain " + method + " " + params.dump());
  int64_t source = params.value("source", int64_t{-1});
  auto answer = [&](json data) {
    return Answer::Json(json{{"apiVersion", "2.0"}, {"method", method}, {"data", data}}.dump());
  };
  if (method == "listGain" || method == "getGain" || method == "setGain") {
    auto it = gains_.find(source);
    if (it == gains_.end()) return Error(method, 1000, "no such source");
    auto& [items, current] = it->second;
    if (method == "listGain") {
      json list = json::array();
      for (const auto& i : items) list.push_back({{"internal", i.internal}, {"db", i.db}});
      return answer({{"items", list}});
    }
    if (method == "getGain") {
      for (const auto& i : items)
        if (i.internal == current) return answer({{"internal", i.internal}, {"db", i.db}});
      return answer({{"internal", current}, {"db", 0}});
    }
    current = params.value("value", current);
    return answer(json::object());
  }
  if (method == "listShutter" || method == "getShutter" || method == "setShutter") {
    auto it = shutters_.find(source);
    if (it == shutters_.end()) return Error(method, 1000, "no such source");
    auto& [items, current] = it->second;
    if (method == "listShutter") {
      json list = json::array();
      for (const auto& i : items) list.push_back({{"internal", i.internal}, {"seconds", i.seconds}});
      return answer({{"items", list}});
    }
    if (method == "getShutter") {
      for (const auto& i : items)
        if (i.internal == current) return answer({{"internal", i.internal}, {"seconds", i.seconds}});
      return answer({{"internal", current}, {"seconds", ""}});
    }
    current = params.value("value", current);
    return answer(json::object());
  }
  return Error(method, 2002, "Method not supported");
}

Answer CameraStreams::ServeRecordings(const http::Values& q) {
  std::string event = q.Get("eventid");
  std::lock_guard lk(mu_);
  ops_.push_back("record list " + event);
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                  "xsi:noNamespaceSchemaLocation=\"list.xsd\">";
  auto it = rules_.find(event);
  if (it == rules_.end()) {
    return Answer::Xml(x + "<recordings totalnumberofrecordings=\"0\" numberofrecordings=\"0\"></recordings></root>\n");
  }
  Rule& r = it->second;
  if (!r.removed && r.listingsLeft >= 0) {
    if (r.listingsLeft == 0) {
      r.recording.status = "recording";
      r.listingsLeft = -1;
    } else {
      --r.listingsLeft;
    }
  }
  const Recording& rec = r.recording;
  x += "<recordings totalnumberofrecordings=\"1\" numberofrecordings=\"1\"><recording diskid=\"SD_DISK\" "
       "recordingid=\"20261215_000000_0001\" starttime=\"2026-12-15T00:00:00.000000Z\" stoptime=\"" +
       std::string(rec.status == "recording" ? "" : "2026-12-15T00:10:00.000000Z") + "\" eventid=\"" +
       XMLEscape(event) + "\" recordingstatus=\"" + XMLEscape(rec.status) +
       "\" source=\"1\" locked=\"No\"><video mimetype=\"video/x-h264\" width=\"" + XMLEscape(rec.width) +
       "\" height=\"" + XMLEscape(rec.height) + "\" framerate=\"" + XMLEscape(rec.framerate) +
       "\" resolution=\"" + XMLEscape(rec.width + "x" + rec.height) + "\"/></recording></recordings></root>\n";
  return Answer::Xml(x);
}

}  // namespace vexo::fakes
