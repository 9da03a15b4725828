#include "src/models/axis_capabilities/shutter_gain.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "lib/platform/format/format.h"
#include "lib/platform/gojson/gojson.h"
#include "src/interface/options/options.h"
#include "src/models/axis_capabilities/camera_requests.h"
#include "src/models/axis_capabilities/read_data.h"

namespace vexo::axis_capabilities {

namespace opt = interface_options;
using capabilities::Capability;
using json = nlohmann::json;

namespace {

// The context and requester of the data, or null when it is not of the kind asked for.
struct Target {
  const Context* ctx = nullptr;
  devicerequester::Requester* req = nullptr;
};
Target FromRead(const std::any& data) {
  if (const ReadData* rd = AsReadData(data)) return {&rd->ctx, rd->req.get()};
  return {};
}
Target FromWrite(const std::any& data) {
  if (const WriteData* wd = AsWriteData(data)) return {&wd->ctx, wd->req.get()};
  return {};
}

errors::Error Internal(const char* fn) {
  return errors::Error::New(std::string("unable to call shuttergain.cgi: internal error in ") + fn);
}

errors::Result<std::string> Exchange(const Target& t, const char* method, int64_t index, bool approximate,
                                     std::optional<int64_t> value) {
  nlohmann::ordered_json params{{"source", index}, {"property", "max"}};
  if (approximate) params["flags"] = nlohmann::ordered_json::array({"approximate"});
  if (value) params["value"] = *value;
  nlohmann::ordered_json body{{"apiVersion", "2.0"}, {"method", method}, {"params", params}};
  return sendRequest(*t.ctx, "POST", *t.req, t.req->URL({"axis-cgi/shuttergain.cgi"}), opt::JSON(body));
}

errors::Error Shape(const json& v, const char* field, const char* type) {
  return Errorf("json: cannot unmarshal %s into Go struct field %s of type %s", gojson::Kind(v), field, type);
}

// The answer's "data" object (an empty one when absent), or the decoding error.
errors::Result<json> Data(const std::string& text, std::string& method, std::string& apiVersion) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return errors::Fail(Errorf("error during unmarshal: %v", errors::Error::New("invalid JSON")));
  if (!j.is_object()) return errors::Fail(Errorf("error during unmarshal: %v", Shape(j, "response", "struct")));
  if (j.contains("method") && j["method"].is_string()) method = j["method"];
  if (j.contains("apiVersion") && j["apiVersion"].is_string()) apiVersion = j["apiVersion"];
  if (!j.contains("data") || j["data"].is_null()) return json::object();
  if (!j["data"].is_object()) return errors::Fail(Errorf("error during unmarshal: %v", Shape(j["data"], "data", "struct")));
  return j["data"];
}

errors::Result<int64_t> IntField(const json& o, const char* key) {
  if (!o.contains(key) || o[key].is_null()) return int64_t{0};
  if (!o[key].is_number_integer()) return errors::Fail(Errorf("error during unmarshal: %v", Shape(o[key], key, "int")));
  return o[key].get<int64_t>();
}
errors::Result<std::string> TextField(const json& o, const char* key) {
  if (!o.contains(key) || o[key].is_null()) return std::string();
  if (!o[key].is_string()) return errors::Fail(Errorf("error during unmarshal: %v", Shape(o[key], key, "string")));
  return o[key].get<std::string>();
}

errors::Result<std::vector<json>> Items(const json& data) {
  std::vector<json> out;
  if (!data.contains("items") || data["items"].is_null()) return out;
  if (!data["items"].is_array()) return errors::Fail(Errorf("error during unmarshal: %v", Shape(data["items"], "items", "[]")));
  for (const auto& e : data["items"]) {
    if (!e.is_object()) return errors::Fail(Errorf("error during unmarshal: %v", Shape(e, "items", "struct")));
    out.push_back(e);
  }
  return out;
}

std::optional<int64_t> ParseInt(const std::string& s) {
  std::string_view d = s;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) d.remove_prefix(1);
  if (d.empty() || d[0] == '+' || d[0] == '-') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  if (ec != std::errc() || p != d.data() + d.size()) return std::nullopt;
  return s[0] == '-' ? -v : v;
}

}  // namespace

errors::Result<ListMaxGainsResponse> getMaxGainAllowedValues(const std::any& data, int64_t index) {
  Target t = FromRead(data);
  if (!t.req) return errors::Fail(Internal("getMaxGainAllowedValues"));
  auto text = Exchange(t, "listGain", index, false, std::nullopt);
  if (!text) return errors::Fail(Errorf("error sending request: %v", text.error()));
  ListMaxGainsResponse out;
  auto d = Data(*text, out.method, out.apiVersion);
  if (!d) return errors::Fail(d.error());
  auto items = Items(*d);
  if (!items) return errors::Fail(items.error());
  for (const auto& e : *items) {
    auto internal = IntField(e, "internal");
    auto db = IntField(e, "db");
    if (!internal) return errors::Fail(internal.error());
    if (!db) return errors::Fail(db.error());
    out.items.push_back({*internal, *db});
  }
  return out;
}

errors::Result<MaxGainItem> getMaxGain(const std::any& data, int64_t index) {
  Target t = FromRead(data);
  if (!t.req) return errors::Fail(Internal("getMaxGain"));
  auto text = Exchange(t, "getGain", index, false, std::nullopt);
  if (!text) return errors::Fail(Errorf("error sending request: %v", text.error()));
  std::string m, v;
  auto d = Data(*text, m, v);
  if (!d) return errors::Fail(d.error());
  auto internal = IntField(*d, "internal");
  auto db = IntField(*d, "db");
  if (!internal) return errors::Fail(internal.error());
  if (!db) return errors::Fail(db.error());
  return MaxGainItem{*internal, *db};
}

errors::Result<void> setMaxGain(const std::any& data, int64_t index, int64_t internal) {
  Target t = FromWrite(data);
  if (!t.req) return errors::Fail(Internal("setMaxGain"));
  auto r = Exchange(t, "setGain", index, false, internal);
  if (!r) return errors::Fail(r.error());
  return errors::Ok();
}

errors::Result<ListMaxShuttersResponse> getMaxShutterAllowedValues(const std::any& data, int64_t index) {
  Target t = FromRead(data);
  if (!t.req) return errors::Fail(Internal("getMaxShutterAllowedValues"));
  auto text = Exchange(t, "listShutter", index, false, std::nullopt);
  if (!text) return errors::Fail(Errorf("error sending request: %v", text.error()));
  ListMaxShuttersResponse out;
  auto d = Data(*text, out.method, out.apiVersion);
  if (!d) return errors::Fail(d.error());
  auto items = Items(*d);
  if (!items) return errors::Fail(items.error());
  for (const auto& e : *items) {
    auto internal = IntField(e, "internal");
    auto seconds = TextField(e, "seconds");
    if (!internal) return errors::Fail(internal.error());
    if (!seconds) return errors::Fail(seconds.error());
    out.items.push_back({*internal, *seconds});
  }
  return out;
}

errors::Result<MaxShutterItem> getMaxShutter(const std::any& data, int64_t index) {
  Target t = FromRead(data);
  if (!t.req) return errors::Fail(Internal("getMaxShutter"));
  auto text = Exchange(t, "getShutter", index, true, std::nullopt);
  if (!text) return errors::Fail(Errorf("error sending request: %v", text.error()));
  std::string m, v;
  auto d = Data(*text, m, v);
  if (!d) return errors::Fail(d.error());
  auto internal = IntField(*d, "internal");
  auto seconds = TextField(*d, "seconds");
  if (!internal) return errors::Fail(internal.error());
  if (!seconds) return errors::Fail(seconds.error());
  return MaxShutterItem{*internal, *seconds};
}

errors::Result<void> setMaxShutter(const std::any& data, int64_t index, int64_t internal) {
  Target t = FromWrite(data);
  if (!t.req) return errors::Fail(Internal("setMaxShutter"));
  auto r = Exchange(t, "setShutter", index, false, internal);
  if (!r) return errors::Fail(r.error());
  return errors::Ok();
}

errors::Result<Capability> ChannelMaxGainCapabilityProvider::Read(const std::any& readData) {
  std::lock_guard lk(lock_);
  if (!allowedMaxGainValues_) {
    auto list = getMaxGainAllowedValues(readData, index_);
    if (!list) return errors::Fail(list.error());
    allowedMaxGainValues_ = std::move(*list);
  }
  const ReadData* rd = AsReadData(readData);
  if (!rd) return errors::Fail(errors::Error::New("unable to get parameters for max gain, internal readData error"));
  if (rd->cachedCapability) {
    auto p = rd->parameters->find(Sprintf("root.ImageSource.I%d.Sensor.MaxGain", index_));
    if (p != rd->parameters->end()) {
      if (auto v = ParseInt(p->second)) {
        for (const auto& e : allowedMaxGainValues_->items) {
          if (e.internal == *v) {
            Capability c = *rd->cachedCapability;
            c.CurrentValue = std::to_string(e.db);
            return c;
          }
        }
      }
    }
  }
  std::vector<std::string> allowed;
  for (const auto& e : allowedMaxGainValues_->items) allowed.push_back(std::to_string(e.db));
  auto cur = getMaxGain(readData, index_);
  if (!cur) return errors::Fail(cur.error());
  Capability c;
  c.CurrentValue = std::to_string(cur->db);
  c.Type = capabilities::TypeStringList;
  c.AllowedValues = capabilities::ToJSON(capabilities::StringListAllowedValues{allowed});
  return c;
}

errors::Result<void> ChannelMaxGainCapabilityProvider::Write(const std::any& writeData, const std::string& value) {
  std::lock_guard lk(lock_);
  if (!allowedMaxGainValues_) {
    return errors::Fail(errors::Error::New("internal error writing max gain, Read() must be called first"));
  }
  auto n = ParseInt(value);
  if (!n) return errors::Fail(Errorf("error writing max gain: %v", Errorf("strconv.Atoi: parsing %q: invalid syntax", value)));
  for (const auto& e : allowedMaxGainValues_->items) {
    if (e.db == *n) return setMaxGain(writeData, index_, e.internal);
  }
  return errors::Fail(Errorf("internal value not found for max gain Db %v", value));
}

errors::Result<Capability> ChannelMaxShutterCapabilityProvider::Read(const std::any& readData) {
  std::lock_guard lk(lock_);
  if (!allowedMaxShutterValues_) {
    auto list = getMaxShutterAllowedValues(readData, index_);
    if (!list) return errors::Fail(list.error());
    allowedMaxShutterValues_ = std::move(*list);
  }
  const ReadData* rd = AsReadData(readData);
  if (!rd) return errors::Fail(errors::Error::New("unable to get parameters for max shutter, internal readData error"));
  if (rd->cachedCapability) {
    auto p = rd->parameters->find(Sprintf("root.ImageSource.I%d.Sensor.MaxExposureTime", index_));
    if (p != rd->parameters->end()) {
      if (auto v = ParseInt(p->second)) {
        for (const auto& e : allowedMaxShutterValues_->items) {
          if (e.internal == *v) {
            Capability c = *rd->cachedCapability;
            c.CurrentValue = e.seconds;
            return c;
          }
        }
      }
    }
  }
  std::vector<std::string> allowed;
  for (const auto& e : allowedMaxShutterValues_->items) allowed.push_back(e.seconds);
  auto cur = getMaxShutter(readData, index_);
  if (!cur) return errors::Fail(cur.error());
  Capability c;
  c.CurrentValue = cur->seconds;
  c.Type = capabilities::TypeStringList;
  c.AllowedValues = capabilities::ToJSON(capabilities::StringListAllowedValues{allowed});
  return c;
}

errors::Result<void> ChannelMaxShutterCapabilityProvider::Write(const std::any& writeData, const std::string& value) {
  std::lock_guard lk(lock_);
  if (!allowedMaxShutterValues_) {
    return errors::Fail(errors::Error::New("internal error writing max shutter, Read() must be called first"));
  }
  for (const auto& e : allowedMaxShutterValues_->items) {
    if (e.seconds == value) return setMaxShutter(writeData, index_, e.internal);
  }
  return errors::Fail(Errorf("internal value not found for max shutter seconds %v", value));
}

}  // namespace vexo::axis_capabilities
