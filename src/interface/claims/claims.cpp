/*
 * Converts the claim record to and from JSON, and makes and recognises the not-claimed error.
 * Parse turns text into a JSON value for FromJSON, which reads the members through one FieldReader
 * and checks it for failures once at the end. An unset time is written as the year-1 text, which
 * ReadTime turns back into an unset time, so both directions agree.
 */
#include "src/interface/claims/claims.h"

#include <nlohmann/json.hpp>

#include "lib/platform/gojson/fields.h"
#include "lib/platform/format/format.h"

namespace vexo::claims {

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string TimeText(const Time& t) {
  return t ? format::FormatRFC3339Nano(*t) : std::string(kZeroTime);
}

// A time member: RFC 3339 text; absent and null keep the zero time.
void ReadTime(gojson::FieldReader& r, const nlohmann::json& j, std::string_view key, Time& out) {
  const nlohmann::json* v = r.Value(j, key);
  if (!v) return;
  if (!v->is_string()) return r.Mismatch(*v, key, "time.Time");
  const std::string s = v->get<std::string>();
  // Year 1 is the peers' "no time" value; it does not fit a nanosecond time point.
  if (s.rfind("0001-01-01T00:00:00", 0) == 0) {
    // Only the first 19 characters were compared, so the zero time counts with a fraction or an
    // offset after it too.
    out.reset();
    return;
  }
  auto t = format::ParseRFC3339(s);
  if (!t) return r.Fail(t.error());
  out = *t;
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
  // A JSON null reads as an empty record, not as an error.
  if (j.is_null()) return c;
  if (!j.is_object()) return errors::Fail(gojson::ValueTypeError(j, "claims.Claims"));
  gojson::FieldReader r("Claims.");
  r.Text(j, "guid", c.ID);
  r.Text(j, "mac_address", c.MACAddress);
  r.Text(j, "cluster", c.Cluster);
  r.Text(j, "org_id", c.OrgID);
  r.Text(j, "location_id", c.LocationID);
  r.Text(j, "name", c.Name);
  ReadTime(r, j, "created_at", c.CreatedAt);
  ReadTime(r, j, "last_updated", c.LastUpdated);
  if (const nlohmann::json* event = r.Object(j, "event", "claims.EventAction")) {
    EventAction ev;
    // Failures of the nested reader must reach r, since only r is checked below; a wrong "action"
    // is reported as Claims.event.action.
    gojson::FieldReader inEvent = r.In("event");
    inEvent.Text(*event, "uuid", ev.UUID);
    inEvent.Text(*event, "action", ev.Action);
    c.Event = std::move(ev);
  }
  if (!r.ok()) return errors::Fail(r.Err());
  return c;
}

errors::Result<Claims> Parse(std::string_view text) {
  // The false turns parse exceptions off, so malformed text comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return errors::Fail(errors::Error::New("invalid character in claims JSON"));
  return FromJSON(j);
}

errors::Error NewDeviceNotClaimedError() {
  return errors::Error::WithPayload(std::string(DeviceNotClaimedError::kText), DeviceNotClaimedError{});
}

// Looks for the payload type, so an error that merely has the same text does not match.
bool IsDeviceNotClaimed(const errors::Error& err) { return err.As<DeviceNotClaimedError>() != nullptr; }

}  // namespace vexo::claims
