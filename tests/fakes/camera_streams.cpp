/*
 * Plays the camera's stream profile, compression strength, shutter and gain, and recording list
 * services from state the test sets up. Each route passes its body or query to a handler that
 * works under the shared mutex and returns a JSON or XML answer. Client changes to profiles, gains
 * and shutters land in the same containers the test-side getters read. Recordings come from a
 * fixed list and from one entry per rule, and the rule entries change state as listings are
 * requested. An operation log records what clients asked for.
 */
#include "tests/fakes/camera_streams.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tests/fakes/encoding.h"

namespace vexo::fakes {

namespace {
using json = nlohmann::json;
// Reports a failure inside the JSON body and echoes the request's method, which is empty when the
// body could not be read far enough to find one.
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
// Replaces both the table and the current value of that source. The current value need not be in
// the table; getGain then reports it with 0 dB.
void CameraStreams::SetGains(int64_t source, std::vector<GainItem> items, int64_t current) {
  std::lock_guard lk(mu_);
  gains_[source] = {std::move(items), current};
}
void CameraStreams::SetShutters(int64_t source, std::vector<ShutterItem> items, int64_t current) {
  std::lock_guard lk(mu_);
  shutters_[source] = {std::move(items), current};
}
// Returns -1 for a source that was never set up.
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
// Creates the rule when it is new and otherwise swaps only its recording, leaving the removed mark
// and the countdown as they are.
void CameraStreams::SetRecording(const std::string& eventID, Recording r) {
  std::lock_guard lk(mu_);
  rules_[eventID].recording = std::move(r);
}
void CameraStreams::SetRecordings(std::vector<ListedRecording> recordings) {
  std::lock_guard lk(mu_);
  recordings_ = std::move(recordings);
}
// The failure holds until ClearFailure is called with the same name. Profile listing, profile
// creation and the recording list look for one.
void CameraStreams::FailWith(const std::string& op, Answer answer) {
  std::lock_guard lk(mu_);
  failures_[op] = std::move(answer);
}
void CameraStreams::ClearFailure(const std::string& op) {
  std::lock_guard lk(mu_);
  failures_.erase(op);
}
// Takes no lock itself, because the request handlers call it with the mutex already held.
std::optional<Answer> CameraStreams::Failure(const std::string& op) const {
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}
// The rule stays in the map, so its recording is still listed, now as completed and with a stop
// time. The removed mark also stops a countdown that is still running from setting it back to
// "recording".
void CameraStreams::RuleRemoved(const std::string& eventID) {
  std::lock_guard lk(mu_);
  auto& r = rules_[eventID];
  r.removed = true;
  r.recording.status = "completed";
}
// Starts the countdown that ServeRecordings works off. With 0 the next listing that names the rule
// shows it recording; with 2 it is the third. The recording's status is not touched here, so until
// then the listing shows the one it had.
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
// Counts the log entries that begin with the prefix, so "streamprofile" covers all profile methods
// and "streamprofile create" only the profiles that were really added.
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

// The handlers hold a pointer to this object, so it has to live as long as the camera can still
// receive requests.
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
  // Unreadable JSON parses to a discarded value and ends here, before anything is logged.
  if (!j.is_object() || !j.contains("method") || !j["method"].is_string()) return Error("", 4002, "JSON input error");
  const std::string method = j["method"];
  // Missing or wrongly typed params become an empty object, so the contains checks below work on
  // an object in every case.
  const json params = j.contains("params") && j["params"].is_object() ? j["params"] : json::object();
  std::lock_guard lk(mu_);
  if (method == "list") {
    ops_.push_back("streamprofile list");
    if (auto f = Failure(kProfileList)) return *f;
    // Either list name works as the filter; an empty list means every profile.
    std::vector<std::string> names;
    // An entry may be a bare string or an object with a "name", and names from both keys are added
    // together. Other entries are skipped; if nothing usable is left, the filter is empty and all
    // profiles are listed.
    for (const char* key : {"streamProfileName", "streamProfile"}) {
      if (!params.contains(key) || !params[key].is_array()) continue;
      for (const auto& n : params[key]) {
        if (n.is_string()) names.push_back(n);
        if (n.is_object() && n.contains("name") && n["name"].is_string()) names.push_back(n["name"]);
      }
    }
    json list = json::array();
    for (const auto& p : profiles_) {
      // A requested name that matches no profile is left out without an error.
      if (!names.empty() && std::find(names.begin(), names.end(), p.name) == names.end()) continue;
      list.push_back({{"name", p.name}, {"description", p.description}, {"parameters", p.parameters}});
    }
    return Answer::Json(
        json{{"apiVersion", "1.0"}, {"method", "list"}, {"data", {{"streamProfile", list}, {"maxProfiles", 26}}}}
            .dump());
  }
  if (method == "create") {
    // Create logs only profiles that were added, so a forced failure, a malformed request or an
    // existing name leaves no entry. The list branch above logs first.
    if (auto f = Failure(kProfileCreate)) return *f;
    if (!params.contains("streamProfile") || !params["streamProfile"].is_array()) {
      return Error(method, 4002, "JSON input error");
    }
    // New profiles are gathered here first and stored only after all entries pass. If a request
    // holds a new name and one that already exists, it gets error 2200 and neither is added.
    std::vector<StreamProfile> added;
    for (const auto& p : params["streamProfile"]) {
      if (!p.is_object() || !p.contains("name") || !p["name"].is_string()) return Error(method, 4002, "JSON input error");
      StreamProfile np{p["name"], p.value("description", ""), p.value("parameters", "")};
      for (const auto& existing : profiles_) {
        if (existing.name == np.name) return Error(method, 2200, "Profile already exists: " + np.name);
      }
      added.push_back(std::move(np));
    }
    for (auto& p : added) {
      // The log line must be built before the next line moves the profile away.
      ops_.push_back("streamprofile create " + p.name + " " + p.parameters);
      profiles_.push_back(std::move(p));
    }
    return Answer::Json(json{{"apiVersion", "1.0"}, {"method", "create"}, {"data", json::object()}}.dump());
  }
  if (method == "update") {
    if (!params.contains("streamProfile") || !params["streamProfile"].is_array()) {
      ops_.push_back("streamprofile update <bad>");
      return Error(method, 2101, "Invalid parameter");
    }
    // Entries are applied one at a time, so those before an unknown name stay changed when error
    // 2107 is returned. The attempt is logged before the lookup, so the unknown name appears in
    // the log as well.
    for (const auto& p : params["streamProfile"]) {
      std::string name = p.value("name", ""), parameters = p.value("parameters", "");
      ops_.push_back("streamprofile update " + name + " " + parameters);
      bool found = false;
      for (auto& mine : profiles_) {
        if (mine.name != name) continue;
        // Missing parameters arrive as an empty string and clear the stored ones, while a missing
        // description keeps the old text.
        mine.parameters = parameters;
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
  // A request without a source gets -1, which finds no entry unless the test has set one up under
  // that number, and so normally ends in error 1000.
  int64_t source = params.value("source", int64_t{-1});
  auto answer = [&](json data) {
    return Answer::Json(json{{"apiVersion", "2.0"}, {"method", method}, {"data", data}}.dump());
  };
  if (method == "listGain" || method == "getGain" || method == "setGain") {
    auto it = gains_.find(source);
    if (it == gains_.end()) return Error(method, 1000, "no such source");
    // Bound by reference, so the assignment in the set branch changes the stored value that
    // CurrentGain returns.
    auto& [items, current] = it->second;
    if (method == "listGain") {
      json list = json::array();
      for (const auto& i : items) list.push_back({{"internal", i.internal}, {"db", i.db}});
      return answer({{"items", list}});
    }
    if (method == "getGain") {
      // The decibel figure comes from the table item whose internal number equals the current
      // value. With current 5 and no item 5, the answer is internal 5 and db 0.
      for (const auto& i : items)
        if (i.internal == current) return answer({{"internal", i.internal}, {"db", i.db}});
      return answer({{"internal", current}, {"db", 0}});
    }
    // The new value is not compared with the table, and a request without "value" keeps the old
    // one; both are acknowledged.
    current = params.value("value", current);
    return answer(json::object());
  }
  // Works like the gain branch on its own table. An unlisted current value is reported with empty
  // text for the seconds.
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
  const std::string event = q.Get("eventid"), source = q.Get("source");
  std::lock_guard lk(mu_);
  ops_.push_back("record list " + event);
  // A forced failure returns before the rules are visited, so such a listing does not advance a
  // countdown.
  if (auto f = Failure(kRecordList)) return *f;
  std::vector<ListedRecording> out;
  for (const auto& r : recordings_) {
    if ((event.empty() || r.eventid == event) && (source.empty() || r.source == source)) out.push_back(r);
  }
  // The newest recording of each rule; a listing that names the rule moves it on.
  for (auto& [id, rule] : rules_) {
    if (!event.empty() && id != event) continue;
    // Only a listing that names this rule counts; one for all events shows the rule as it stands.
    // Starting from 2, two such listings bring it to 0, and the third sets "recording" and stores
    // -1, which ends the countdown. The change shows in that same answer, and the step is taken
    // even when the source filter then drops the rule.
    if (id == event && !rule.removed && rule.listingsLeft >= 0) {
      if (rule.listingsLeft == 0) {
        rule.recording.status = "recording";
        rule.listingsLeft = -1;
      } else {
        --rule.listingsLeft;
      }
    }
    const Recording& rec = rule.recording;
    // All rules share one recording id and one start time. The stop time is empty only while the
    // status is "recording".
    ListedRecording l{"20261215_000000_0001", "2026-12-15T00:00:00.000000Z",
                      rec.status == "recording" ? "" : "2026-12-15T00:10:00.000000Z", id, rec.status, rec.source,
                      rec.framerate, rec.width + "x" + rec.height, rec.width, rec.height};
    if (source.empty() || l.source == source) out.push_back(std::move(l));
  }
  const std::string order = q.Get("sortorder");
  // Any other value keeps the order of collection, fixed recordings first and then the rules.
  // Comparing the start times as text gives time order as long as they share one format, as in
  // "2026-12-15T00:00:00.000000Z". The stable sort keeps entries with equal times, such as the
  // rules, in their earlier order.
  if (order == "ascending" || order == "descending") {
    std::stable_sort(out.begin(), out.end(), [&](const ListedRecording& a, const ListedRecording& b) {
      return order == "ascending" ? a.starttime < b.starttime : a.starttime > b.starttime;
    });
  }
  // Taken before the cut, so five matches limited to two report a total of 5 and a number of 2.
  const std::string total = std::to_string(out.size());
  if (!q.Get("maxnumberofresults").empty()) {
    const long n = std::strtol(q.Get("maxnumberofresults").c_str(), nullptr, 10);
    // Cutting after the sort makes "descending" with a limit of 1 return the newest recording. A
    // negative limit is ignored, and text that is not a number reads as 0 and gives an empty list.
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
            XMLEscape(r.source) + "\" locked=\"No\">\n      <video mimetype=\"video/x-h264\" width=\"" +
            XMLEscape(r.width) + "\" height=\"" + XMLEscape(r.height) + "\" framerate=\"" + XMLEscape(r.framerate) +
            "\" resolution=\"" + XMLEscape(r.resolution) + "\"/>\n    </recording>\n";
  }
  body += "  </recordings>\n</root>\n";
  return Answer::Xml(std::move(body));
}

}  // namespace vexo::fakes
