#include "src/interface/capabilities/capabilities.h"

namespace vexo::capabilities {

nlohmann::ordered_json ToJSON(const StringListAllowedValues& v) {
  nlohmann::ordered_json j;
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
  if (!c.AllowedValues.is_null()) j["allowed_values"] = c.AllowedValues;
  return j;
}

namespace {

nlohmann::ordered_json MapJSON(const CapabilityMap& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : m) j[k] = ToJSON(v);
  return j;
}

errors::Error TypeError(const char* field, const char* type) {
  return errors::Error::New(std::string("json: cannot unmarshal value into Go struct field ") + field + " of type " +
                            type);
}

errors::Result<void> ReadText(const nlohmann::ordered_json& j, const char* key, const char* field, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return errors::Fail(TypeError(field, "string"));
  out = it->get<std::string>();
  return {};
}

errors::Result<void> ReadBool(const nlohmann::ordered_json& j, const char* key, const char* field, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return errors::Fail(TypeError(field, "bool"));
  out = it->get<bool>();
  return {};
}

errors::Result<CapabilityMap> MapFromJSON(const nlohmann::ordered_json& j, const char* field) {
  CapabilityMap m;
  if (j.is_null()) return m;
  if (!j.is_object()) return errors::Fail(TypeError(field, "map[string]capabilities.Capability"));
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
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!d.Device.empty()) j["device"] = MapJSON(d.Device);
  if (!d.Channels.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& c : d.Channels) list.push_back(ToJSON(c));
    j["channels"] = std::move(list);
  }
  return j;
}

errors::Result<Capability> CapabilityFromJSON(const nlohmann::ordered_json& j) {
  Capability c;
  if (j.is_null()) return c;
  if (!j.is_object()) return errors::Fail(TypeError("Capability", "capabilities.Capability"));
  for (const auto& read : {ReadBool(j, "readonly", "Capability.readonly", c.ReadOnly),
                   ReadText(j, "set_value", "Capability.set_value", c.SetValue),
                   ReadText(j, "current_value", "Capability.current_value", c.CurrentValue),
                   ReadText(j, "type", "Capability.type", c.Type)}) {
    if (!read) return errors::Fail(read.error());
  }
  if (auto it = j.find("allowed_values"); it != j.end()) c.AllowedValues = *it;
  return c;
}

errors::Result<DeviceCapabilityRequest> FromJSON(const nlohmann::ordered_json& j) {
  DeviceCapabilityRequest d;
  if (j.is_null()) return d;
  if (!j.is_object()) return errors::Fail(TypeError("DeviceCapabilityRequest", "capabilities.DeviceCapabilityRequest"));
  if (auto it = j.find("device"); it != j.end()) {
    auto m = MapFromJSON(*it, "DeviceCapabilityRequest.device");
    if (!m) return errors::Fail(m.error());
    d.Device = std::move(*m);
  }
  if (auto it = j.find("channels"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return errors::Fail(TypeError("DeviceCapabilityRequest.channels", "[]capabilities.Channel"));
    for (const auto& cj : *it) {
      if (!cj.is_object()) return errors::Fail(TypeError("DeviceCapabilityRequest.channels", "capabilities.Channel"));
      Channel ch;
      for (const auto& read : {ReadText(cj, "name", "Channel.name", ch.Name), ReadText(cj, "id", "Channel.id", ch.ID),
                       ReadText(cj, "type", "Channel.type", ch.Type),
                       ReadBool(cj, "enabled", "Channel.enabled", ch.Enabled)}) {
        if (!read) return errors::Fail(read.error());
      }
      if (auto c = cj.find("capabilities"); c != cj.end()) {
        auto m = MapFromJSON(*c, "Channel.capabilities");
        if (!m) return errors::Fail(m.error());
        ch.Capabilities = std::move(*m);
      }
      d.Channels.push_back(std::move(ch));
    }
  }
  return d;
}

}  // namespace vexo::capabilities
