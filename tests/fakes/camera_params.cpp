/*
 * Answers a camera's parameter and optics requests from an in-memory tree of named values and a
 * list of lenses, so a test can read back what a client changed. The constructor fills the tree
 * and then registers the routes; these pass the query, form or request to Serve or ServeOptics and
 * write out the Answer that comes back. The test-side methods and the two handlers share all state
 * under one mutex. Both handlers log a request before they look at forced failures, so failed
 * requests are logged too. Optics requests get a 404 until SetOptics supplies lenses.
 */
#include "tests/fakes/camera_params.h"

#include <nlohmann/json.hpp>

#include "tests/fakes/encoding.h"

namespace vexo::fakes {

namespace {

using json = nlohmann::json;
using Kind = ParamDefinition::Kind;

// The value is text even for a number, because the list and definition answers write it out as
// stored. The range only appears in the definition XML; neither Set nor an update checks a value
// against it.
ParamDefinition IntParam(std::string value, int64_t min, int64_t max) {
  ParamDefinition d;
  d.kind = Kind::Int;
  d.value = std::move(value);
  d.min = min;
  d.max = max;
  return d;
}
// The definition keeps its default words "no" and "yes", so the value passed in has to be one of
// those two to agree with it.
ParamDefinition BoolParam(std::string value) {
  ParamDefinition d;
  d.kind = Kind::Bool;
  d.value = std::move(value);
  return d;
}
ParamDefinition EnumParam(std::string value, std::vector<std::pair<std::string, std::string>> entries) {
  ParamDefinition d;
  d.kind = Kind::Enum;
  d.value = std::move(value);
  d.entries = std::move(entries);
  return d;
}
ParamDefinition StringParam(std::string value) {
  ParamDefinition d;
  d.value = std::move(value);
  return d;
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty string gives one empty piece. The
// result therefore has at least one element, which DefinitionsXML relies on when it calls back()
// and when it counts up to size() - 1.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

Answer JSONAnswer(const json& j) { return Answer::Json(j.dump()); }

}  // namespace

CameraParams::CameraParams(CameraDouble& camera, int sources) {
  params_["root.Brand.ProdFullName"] = StringParam("Network Camera P3265-LVE");
  params_["root.Properties.Firmware.Version"] = StringParam("11.11.70");
  params_["root.Network.eth0.IPAddress"] = StringParam("192.168.0.90");
  params_["root.Network.eth0.MACAddress"] = StringParam("B8:A4:4F:00:00:00");
  params_["root.ImageSource.NbrOfSources"] = StringParam(std::to_string(sources));
  params_["root.Storage.S0.CleanupMaxAge"] = IntParam("30", 0, 999);
  params_["root.Recording.DefaultSplitDuration"] = IntParam("15", 1, 3600);
  // Each source gets two branches with the same zero-based index: source 1 has its sensor values
  // under "root.ImageSource.I1." and its picture values under "root.Image.I1.".
  for (int i = 0; i < sources; ++i) {
    std::string s = "root.ImageSource.I" + std::to_string(i) + ".";
    std::string img = "root.Image.I" + std::to_string(i) + ".";
    params_[s + "Sensor.Brightness"] = IntParam("50", 0, 100);
    params_[s + "Sensor.Contrast"] = IntParam("50", 0, 100);
    params_[s + "Sensor.ColorLevel"] = IntParam("50", 0, 100);
    params_[s + "Sensor.Sharpness"] = IntParam("50", 0, 100);
    params_[s + "Sensor.WhiteBalance"] =
        EnumParam("auto", {{"auto", "Automatic"}, {"hold", "Hold current"}, {"fixed_indoor", "Fixed indoor"}});
    params_[s + "Sensor.WDR"] = EnumParam("on", {{"off", "Off"}, {"on", "On"}});
    params_[s + "DayNight.IrCutFilter"] = EnumParam("auto", {{"auto", "Auto"}, {"yes", "On"}, {"no", "Off"}});
    params_[img + "Appearance.MirrorEnabled"] = BoolParam("no");
    params_[img + "Appearance.Rotation"] = EnumParam("0", {{"0", "0"}, {"180", "180"}});
    params_[img + "Appearance.Overlays"] =
        EnumParam("all", {{"all", "All"}, {"all-sync", "All synchronised"}, {"off", "Off"}, {"bogus", "Bogus"}});
    params_[img + "Appearance.AutoRotationEnabled"] = BoolParam("no");
    params_[img + "Appearance.Compression"] = IntParam("30", 0, 100);
    params_[img + "Appearance.Resolution"] =
        EnumParam("1920x1080", {{"1920x1080", "1920x1080 (16:9)"}, {"1280x720", "1280x720 (16:9)"}});
    params_[img + "Stream.FPS"] = IntParam("10", 1, 30);
    params_[s + "Sensor.MaxGain"] = IntParam("2", 0, 10);
    params_[s + "Sensor.MaxExposureTime"] = IntParam("1", 0, 10);
  }
  // Registered last, so the tree is complete before a request can read it. The writes above take
  // no lock because no handler can reach this object until now.
  Install(camera);
}

void CameraParams::Define(const std::string& name, ParamDefinition def) {
  std::lock_guard lk(mu_);
  params_[name] = std::move(def);
}
void CameraParams::Set(const std::string& name, const std::string& value) {
  std::lock_guard lk(mu_);
  params_[name].value = value;
}
// A later Set or update of the same name brings it back as a plain text parameter; its former
// kind, range and entries are gone.
void CameraParams::Remove(const std::string& name) {
  std::lock_guard lk(mu_);
  params_.erase(name);
}
std::string CameraParams::Value(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = params_.find(name);
  return it == params_.end() ? "" : it->second.value;
}
// Wins over an existing definition, but affects definition requests only: lists and updates of the
// name go on as before. A second call for the same name replaces the chosen form.
void CameraParams::FailDefinition(const std::string& name, bool xmlComment) {
  std::lock_guard lk(mu_);
  failing_[name] = xmlComment;
}
void CameraParams::FailUpdates(std::optional<Answer> answer) {
  std::lock_guard lk(mu_);
  failUpdates_ = std::move(answer);
}
// Ignored updates still appear in the operation log and still get "OK", so a test can check how a
// client copes when the value it reads back is the old one.
void CameraParams::IgnoreUpdates(bool ignore) {
  std::lock_guard lk(mu_);
  ignoreUpdates_ = ignore;
}
void CameraParams::FailList(std::optional<Answer> answer) {
  std::lock_guard lk(mu_);
  failList_ = std::move(answer);
}
void CameraParams::SetOptics(std::optional<std::vector<Lens>> lenses) {
  std::lock_guard lk(mu_);
  lenses_ = std::move(lenses);
}
// Returns a copy that includes the pending targets and the looks left. Reading it does not bring a
// moving lens any closer to its target; only a getOptics request does that.
std::optional<std::vector<Lens>> CameraParams::Optics() const {
  std::lock_guard lk(mu_);
  return lenses_;
}
// The key must equal the request's "method" exactly. Passing no answer clears the failure for that
// method and leaves the others in place.
void CameraParams::FailOptics(const std::string& method, std::optional<Answer> answer) {
  std::lock_guard lk(mu_);
  if (answer) failOptics_[method] = *answer;
  else failOptics_.erase(method);
}
std::vector<std::string> CameraParams::Operations() const {
  std::lock_guard lk(mu_);
  return ops_;
}
// Counts the log entries that start with the prefix, so "update " counts single changed values,
// not requests, and an empty prefix counts everything. Updates are logged under the name the
// client sent, with or without "root.".
size_t CameraParams::Count(const std::string& prefix) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& op : ops_) n += op.rfind(prefix, 0) == 0;
  return n;
}
void CameraParams::ClearOperations() {
  std::lock_guard lk(mu_);
  ops_.clear();
}

// The handlers capture this object by pointer, so it must outlive any request the camera can still
// receive.
void CameraParams::Install(CameraDouble& camera) {
  camera.On("GET", "axis-cgi/param.cgi",
            [this](http::ResponseWriter& w, http::Request& req) { WriteAnswer(w, Serve(req.url.Query())); });
  camera.On("POST", "axis-cgi/param.cgi", [this](http::ResponseWriter& w, http::Request& req) {
    auto form = http::Values::Parse(req.body);
    // A body that does not parse as a form is answered here and never reaches Serve, so it leaves
    // no entry in the operation log.
    if (!form) return WriteAnswer(w, Answer::Text("# Request failed: bad form\n", 400));
    WriteAnswer(w, Serve(*form));
  });
  camera.On("POST", "axis-cgi/opticscontrol.cgi",
            [this](http::ResponseWriter& w, http::Request& req) { WriteAnswer(w, ServeOptics(req)); });
}

// Each dotted part but the last becomes a nested group and the last one the parameter:
// "root.Image.I0.Stream.FPS" opens the groups root, Image, I0 and Stream around the parameter FPS.
// The closing loop runs over the same count, which keeps the XML balanced. It takes no lock
// because Serve calls it with the mutex held.
std::string CameraParams::DefinitionsXML(const std::string& name, const ParamDefinition& def) const {
  std::vector<std::string> parts = Split(name, '.');
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<parameterDefinitions xmlns=\"http://www.axis.com/ParameterDefinitionsSchema\" version=\"1.0\">\n"
                  "<model>P3265-LVE</model>\n<firmwareVersion>11.11.70</firmwareVersion>\n";
  for (size_t i = 0; i + 1 < parts.size(); ++i) x += "<group" + XMLAttr("name", parts[i]) + ">\n";
  x += "<parameter" + XMLAttr("name", parts.back()) + XMLAttr("value", def.value) + " securityLevel=\"7714\"" +
       XMLAttr("niceName", parts.back()) + ">\n<type>";
  switch (def.kind) {
    case Kind::Int:
      x += "<int" + XMLAttr("min", std::to_string(def.min)) + XMLAttr("max", std::to_string(def.max)) + "/>";
      break;
    case Kind::Bool:
      x += "<bool" + XMLAttr("true", def.trueValue) + XMLAttr("false", def.falseValue) + "/>";
      break;
    case Kind::Enum:
      x += "<enum>";
      for (const auto& [v, n] : def.entries) x += "<entry" + XMLAttr("value", v) + XMLAttr("niceValue", n) + "/>";
      x += "</enum>";
      break;
    case Kind::String:
      x += "<string maxlen=\"64\"/>";
      break;
  }
  x += "</type>\n</parameter>\n";
  for (size_t i = 0; i + 1 < parts.size(); ++i) x += "</group>\n";
  return x + "</parameterDefinitions>\n";
}

Answer CameraParams::Serve(const http::Values& q) {
  const std::string action = q.Get("action");
  std::lock_guard lk(mu_);
  if (action == "listdefinitions") {
    const std::string group = q.Get("group");
    ops_.push_back("listdefinitions " + group);
    auto f = failing_.find(group);
    auto it = params_.find(group);
    // The lookup needs a full parameter name; a group such as "root.Image" has no entry of its own
    // and gets the error too.
    if (f != failing_.end() || it == params_.end()) {
      std::string text = "# Error: Error -1 getting param in group '" + group + "'\n";
      if (f != failing_.end() && f->second) {
        return Answer::Xml("<?xml version=\"1.0\"?>\n<parameterDefinitions><!-- " + text +
                           " --></parameterDefinitions>\n");
      }
      return Answer::Text(text);
    }
    return Answer::Xml(DefinitionsXML(group, it->second));
  }
  if (action == "list") {
    const std::string group = q.Get("group");
    ops_.push_back("list " + (group.empty() ? "*" : group));
    if (failList_) return *failList_;
    std::string out;
    // With no group given, the single empty piece stands for the whole tree and matches every name
    // below.
    for (const auto& g : group.empty() ? std::vector<std::string>{""} : Split(group, ',')) {
      // An empty piece from a list such as "a,,b" has to be skipped, or it would match the whole
      // tree.
      if (g.empty() && !group.empty()) continue;
      bool any = false;
      for (const auto& [name, def] : params_) {
        // The added dot keeps the match on whole name parts: "root.Image.I1" takes in
        // "root.Image.I1.Stream.FPS" but not "root.Image.I10.Stream.FPS". A name covered by two of
        // the requested groups is listed twice.
        if (g.empty() || name == g || name.rfind(g + ".", 0) == 0) {
          out += name + "=" + def.value + "\n";
          any = true;
        }
      }
      // Only the group without a match gets the error line; values found for the other groups stay
      // in the same answer.
      if (!any) out += "# Error: Error -1 getting param in group '" + g + "'\n";
    }
    return Answer::Text(out);
  }
  if (action == "update") {
    std::string changes;
    for (const auto& [k, vs] : q.Map()) {
      if (k == "action") continue;
      // Every value of a repeated key gets its own log entry, although only the last one is stored
      // further down.
      for (const auto& v : vs) ops_.push_back("update " + k + "=" + v);
    }
    // Checked after logging and before any change, so a forced failure leaves the tree untouched
    // and takes precedence over IgnoreUpdates.
    if (failUpdates_) return *failUpdates_;
    for (const auto& [k, vs] : q.Map()) {
      if (k == "action" || vs.empty() || ignoreUpdates_) continue;
      // Both spellings reach the same entry: "Image.I0.Stream.FPS" is stored as
      // "root.Image.I0.Stream.FPS". Lists and definition requests do not add the prefix, so they
      // need the full name.
      std::string name = k.rfind("root.", 0) == 0 ? k : "root." + k;
      params_[name].value = vs.back();
    }
    return Answer::Text("OK");
  }
  ops_.push_back("unknown " + action);
  return Answer::Text("# Error: unknown action\n");
}

Answer CameraParams::ServeOptics(const http::Request& req) {
  // With exceptions turned off, bad JSON gives a discarded value that is not an object. The method
  // then stays empty and the request is logged and answered like one with an unknown method.
  json body = json::parse(req.body, nullptr, false);
  std::string method = body.is_object() ? body.value("method", "") : "";
  json params = body.is_object() && body.contains("params") ? body["params"] : json();
  std::lock_guard lk(mu_);
  ops_.push_back("optics " + method + (params.is_null() ? "" : " " + params.dump()));
  // Missing optics control comes before forced failures, so FailOptics has no effect until lenses
  // are set.
  if (!lenses_) return Answer::Text("404 Not Found\n", 404);
  if (auto f = failOptics_.find(method); f != failOptics_.end()) return f->second;
  auto& lenses = *lenses_;
  if (method == "getCapabilities") {
    json list = json::array();
    for (const auto& l : lenses) {
      list.push_back(
          {{"opticsId", l.opticsId}, {"maxMagnification", l.maxMagnification}, {"capabilities", l.capabilities}});
    }
    return JSONAnswer({{"apiVersion", "1.1"},
                       {"method", method},
                       {"data", {{"numberOfOptics", lenses.size()}, {"optics", list}}}});
  }
  if (method == "getOptics") {
    json list = json::array();
    for (auto& l : lenses) {
      // One getOptics request is one look at every lens. With movingPolls 2, a set request is
      // followed by two answers that report movement and the old value; the third applies the
      // target and reports the lens at rest. With movingPolls 0 the first look already shows the
      // new value.
      bool moving = l.pollsLeft > 0;
      if (moving) {
        --l.pollsLeft;
      } else if (l.reachesTarget) {
        if (l.pendingFocus) l.focusPosition = *l.pendingFocus;
        if (l.pendingMagnification) l.magnification = *l.pendingMagnification;
        l.pendingFocus.reset();
        l.pendingMagnification.reset();
      }
      list.push_back({{"opticsId", l.opticsId},
                      {"focusPosition", l.focusPosition},
                      {"focusMoving", moving && l.pendingFocus.has_value()},
                      {"focusWindowUpperLeftX", 0.0},
                      {"focusWindowUpperLeftY", 0.0},
                      {"focusWindowWidth", 1.0},
                      {"focusWindowHeight", 1.0},
                      {"temperatureCompensation", true},
                      {"irCompensation", true},
                      {"zoomTriggeredAF", false},
                      {"magnification", l.magnification},
                      {"zoomMoving", moving && l.pendingMagnification.has_value()},
                      {"irCutFilterState", "auto"}});
    }
    return JSONAnswer({{"apiVersion", "1.1"},
                       {"method", method},
                       {"data", {{"numberOfOptics", lenses.size()}, {"optics", list}}}});
  }
  if (method == "setFocus" || method == "setMagnification" || method == "performAutofocus") {
    if (!params.is_object() || !params.contains("optics") || !params["optics"].is_array()) {
      return JSONAnswer({{"apiVersion", "1.1"}, {"method", method}, {"error", {{"code", 1000}}}});
    }
    for (const auto& o : params["optics"]) {
      // An id that matches no lens changes nothing, and the request as a whole still succeeds.
      std::string id = o.value("opticsId", "");
      for (auto& l : lenses) {
        if (l.opticsId != id) continue;
        // Only the target and the countdown are set here; getOptics moves the lens later. Focus
        // and zoom share one countdown, so a second set request restarts the wait for both. An
        // autofocus request fits neither branch and is only acknowledged.
        if (method == "setFocus" && o.contains("position") && o["position"].is_number()) {
          l.pendingFocus = o["position"].get<double>();
          l.pollsLeft = l.movingPolls;
        } else if (method == "setMagnification" && o.contains("magnification") && o["magnification"].is_number()) {
          l.pendingMagnification = o["magnification"].get<double>();
          l.pollsLeft = l.movingPolls;
        }
      }
    }
    return JSONAnswer({{"apiVersion", "1.1"}, {"method", method}, {"data", json::object()}});
  }
  return JSONAnswer({{"apiVersion", "1.1"}, {"method", method}, {"error", {{"code", 2002}}}});
}

}  // namespace vexo::fakes
