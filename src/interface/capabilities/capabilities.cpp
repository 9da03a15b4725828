/*
 * Turns the capability document into JSON and back, keeping the omit rules, nulls and error
 * wording of Go's JSON package. Writing descends from the document through channels and maps to
 * single capabilities; reading takes the same path, and the first error ends it and is handed up
 * unchanged. Ordered JSON keeps insertion order, so the order of the assignments here is the order
 * of the output.
 */
#include "src/interface/capabilities/capabilities.h"

#include "lib/platform/gojson/fields.h"

namespace vexo::capabilities {

nlohmann::ordered_json ToJSON(const StringListAllowedValues& v) {
  nlohmann::ordered_json j;
  // An empty vector would convert to [], so null is put in by hand: {"values":null}.
  j["values"] = v.Values.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(v.Values);
  return j;
}
nlohmann::ordered_json ToJSON(const IntRangeAllowedValues& v) {
  return nlohmann::ordered_json{{"min_value", v.MinValue}, {"max_value", v.MaxValue}};
}
nlohmann::ordered_json ToJSON(const DoubleRangeAllowedValues& v) {
  return nlohmann::ordered_json{{"min_value", v.MinValue}, {"max_value", v.MaxValue}};
}

nlohmann::ordered_json ToJSON(const Capability& c) {
  nlohmann::ordered_json j;
  j["readonly"] = c.ReadOnly;
  if (!c.SetValue.empty()) j["set_value"] = c.SetValue;
  if (!c.CurrentValue.empty()) j["current_value"] = c.CurrentValue;
  if (!c.Type.empty()) j["type"] = c.Type;
  // Null stands for absent, so an explicit null that was read in is dropped when the capability is
  // written again.
  if (!c.AllowedValues.is_null()) j["allowed_values"] = c.AllowedValues;
  return j;
}

namespace {

nlohmann::ordered_json MapJSON(const CapabilityMap& m) {
  // Starting from object() makes an empty map {} where a default JSON value would be null. The
  // keys come out sorted, because the map is walked in key order.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : m) j[k] = ToJSON(v);
  return j;
}

using Fields = gojson::OrderedFieldReader;

// The field name serves the error text when the value itself is no object; errors inside an entry
// carry the names CapabilityFromJSON gives them. Null reads as an empty map.
errors::Result<CapabilityMap> MapFromJSON(const nlohmann::ordered_json& j, const char* field) {
  CapabilityMap m;
  if (j.is_null()) return m;
  if (!j.is_object()) return errors::Fail(gojson::FieldTypeError(j, field, "map[string]capabilities.Capability"));
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto c = CapabilityFromJSON(it.value());
    if (!c) return errors::Fail(c.error());
    m[it.key()] = std::move(*c);
  }
  return m;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Channel& c) {
  nlohmann::ordered_json j;
  j["name"] = c.Name;
  if (!c.ID.empty()) j["id"] = c.ID;
  j["type"] = c.Type;
  j["enabled"] = c.Enabled;
  j["capabilities"] = c.Capabilities.empty() ? nlohmann::ordered_json(nullptr) : MapJSON(c.Capabilities);
  return j;
}

nlohmann::ordered_json ToJSON(const DeviceCapabilityRequest& d) {
  // Begun as an object so that a document with neither part is written as {} and not null.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!d.Device.empty()) j["device"] = MapJSON(d.Device);
  if (!d.Channels.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& c : d.Channels) list.push_back(ToJSON(c));
    j["channels"] = std::move(list);
  }
  return j;
}

nlohmann::ordered_json ToJSON(const UserWarnings& w) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : w) j[k] = v;
  return j;
}

errors::Result<Capability> CapabilityFromJSON(const nlohmann::ordered_json& j) {
  Capability c;
  if (j.is_null()) return c;
  if (!j.is_object()) return errors::Fail(gojson::ValueTypeError(j, "capabilities.Capability"));
  Fields r("Capability.");
  r.Bool(j, "readonly", c.ReadOnly);
  r.Text(j, "set_value", c.SetValue);
  r.Text(j, "current_value", c.CurrentValue);
  r.Text(j, "type", c.Type);
  // Taken as it stands, with no check that its shape fits the capability's type.
  if (const auto* allowed = r.Value(j, "allowed_values")) c.AllowedValues = *allowed;
  // The reads above are not checked one by one; the reader is asked once, before the capability is
  // handed out.
  if (!r.ok()) return errors::Fail(r.Err());
  return c;
}

errors::Result<DeviceCapabilityRequest> FromJSON(const nlohmann::ordered_json& j) {
  DeviceCapabilityRequest d;
  if (j.is_null()) return d;
  if (!j.is_object()) return errors::Fail(gojson::ValueTypeError(j, "capabilities.DeviceCapabilityRequest"));
  Fields doc("DeviceCapabilityRequest.");
  if (const auto* device = doc.Value(j, "device")) {
    auto m = MapFromJSON(*device, "DeviceCapabilityRequest.device");
    if (!m) return errors::Fail(m.error());
    d.Device = std::move(*m);
  }
  if (const auto* list = doc.Array(j, "channels", "[]capabilities.Channel")) {
    for (const auto& cj : *list) {
      if (!doc.Element(cj, "channels", "capabilities.Channel")) return errors::Fail(doc.Err());
      Channel ch;
      Fields r("Channel.");
      r.Text(cj, "name", ch.Name);
      r.Text(cj, "id", ch.ID);
      r.Text(cj, "type", ch.Type);
      r.Bool(cj, "enabled", ch.Enabled);
      // Checked before the capabilities are read, so a wrong name, id, type or enabled value is
      // reported ahead of a bad capability.
      if (!r.ok()) return errors::Fail(r.Err());
      if (const auto* caps = r.Value(cj, "capabilities")) {
        auto m = MapFromJSON(*caps, "Channel.capabilities");
        if (!m) return errors::Fail(m.error());
        ch.Capabilities = std::move(*m);
      }
      d.Channels.push_back(std::move(ch));
    }
  }
  // A channels value that is no array skips the loop above and is reported here.
  if (!doc.ok()) return errors::Fail(doc.Err());
  return d;
}

}  // namespace vexo::capabilities
