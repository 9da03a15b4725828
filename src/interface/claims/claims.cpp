#include "src/interface/claims/claims.h"

#include <nlohmann/json.hpp>

#include "lib/platform/gojson/gojson.h"
#include "lib/platform/format/format.h"

namespace vexo::claims {

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string TimeText(const Time& t) {
  return t ? format::FormatRFC3339Nano(*t) : std::string(kZeroTime);
}

errors::Error TypeError(const nlohmann::json& v, std::string_view field, std::string_view goType) {
  return errors::Error::New(Sprintf("json: cannot unmarshal %s into Go struct field %s of type %s", gojson::Kind(v),
                                    std::string(field), std::string(goType)));
}

// Reads a text field; absent and null keep the empty value.
errors::Result<void> ReadText(const nlohmann::json& j, const char* key, std::string_view field, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return errors::Fail(TypeError(*it, field, "string"));
  out = it->get<std::string>();
  return {};
}

errors::Result<void> ReadTime(const nlohmann::json& j, const char* key, std::string_view field, Time& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return errors::Fail(TypeError(*it, field, "time.Time"));
  const std::string s = it->get<std::string>();
  // Year 1 is the peers' "no time" value; it does not fit a nanosecond time point.
  if (s.rfind("0001-01-01T00:00:00", 0) == 0) {
    out.reset();
    return {};
  }
  auto t = format::ParseRFC3339(s);
  if (!t) return errors::Fail(t.error());
  out = *t;
  return {};
}

}  // namespace

nlohmann::ordered_json ToJSON(const Claims& c) {
  nlohmann::ordered_json j;
  j["guid"] = c.ID;
  j["mac_address"] = c.MACAddress;
  j["cluster"] = c.Cluster;
  j["org_id"] = c.OrgID;
  j["location_id"] = c.LocationID;
  j["name"] = c.Name;
  j["created_at"] = TimeText(c.CreatedAt);
  j["last_updated"] = TimeText(c.LastUpdated);
  if (c.Event) {
    nlohmann::ordered_json e;
    e["uuid"] = c.Event->UUID;
    e["action"] = c.Event->Action;
    j["event"] = std::move(e);
  }
  return j;
}

errors::Result<Claims> FromJSON(const nlohmann::json& j) {
  Claims c;
  if (j.is_null()) return c;
  if (!j.is_object()) {
    return errors::Fail(errors::Error::New(
        Sprintf("json: cannot unmarshal %s into Go value of type claims.Claims", gojson::Kind(j))));
  }
  for (const auto& read : {ReadText(j, "guid", "Claims.guid", c.ID), ReadText(j, "mac_address", "Claims.mac_address", c.MACAddress),
                 ReadText(j, "cluster", "Claims.cluster", c.Cluster), ReadText(j, "org_id", "Claims.org_id", c.OrgID),
                 ReadText(j, "location_id", "Claims.location_id", c.LocationID),
                 ReadText(j, "name", "Claims.name", c.Name),
                 ReadTime(j, "created_at", "Claims.created_at", c.CreatedAt),
                 ReadTime(j, "last_updated", "Claims.last_updated", c.LastUpdated)}) {
    if (!read) return errors::Fail(read.error());
  }
  auto it = j.find("event");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_object()) return errors::Fail(TypeError(*it, "Claims.event", "claims.EventAction"));
    EventAction ev;
    if (auto r = ReadText(*it, "uuid", "Claims.event.uuid", ev.UUID); !r) return errors::Fail(r.error());
    if (auto r = ReadText(*it, "action", "Claims.event.action", ev.Action); !r) return errors::Fail(r.error());
    c.Event = std::move(ev);
  }
  return c;
}

errors::Result<Claims> Parse(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return errors::Fail(errors::Error::New("invalid character in claims JSON"));
  return FromJSON(j);
}

errors::Error NewDeviceNotClaimedError() {
  return errors::Error::WithPayload(std::string(DeviceNotClaimedError::kText), DeviceNotClaimedError{});
}

bool IsDeviceNotClaimed(const errors::Error& err) { return err.As<DeviceNotClaimedError>() != nullptr; }

}  // namespace vexo::claims
