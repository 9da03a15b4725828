// The device's claim record and the source that fetches and keeps it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/format/timefmt.h"

namespace vexo::claims {

// A pending cloud event carried in the claim record.
struct EventAction {
  std::string UUID;    // "uuid"
  std::string Action;  // "action"

  bool operator==(const EventAction&) const = default;
};

// A time of the claim record. An empty value is the zero time, written
// "0001-01-01T00:00:00Z" (that year lies outside what a nanosecond time point holds).
using Time = std::optional<format::TimePoint>;

// The claim record, written with its keys in this order.
struct Claims {
  std::string ID;          // "guid": the device id
  std::string MACAddress;  // "mac_address"
  std::string Cluster;     // "cluster"
  std::string OrgID;       // "org_id"
  std::string LocationID;  // "location_id"
  std::string Name;        // "name"
  Time CreatedAt;          // "created_at", RFC 3339 with the fraction as needed
  Time LastUpdated;        // "last_updated"
  std::optional<EventAction> Event;  // "event", left out when absent

  bool operator==(const Claims&) const = default;
};

// JSON in the record's key order (write with gojson::Marshal, which escapes "<", ">" and "&").
nlohmann::ordered_json ToJSON(const Claims& c);
// Reads any valid JSON object; missing keys keep their empty values. A key of
// the wrong type is an error ("json: cannot unmarshal <kind> into ...").
errors::Result<Claims> FromJSON(const nlohmann::json& j);
// Parses the text of a claims file.
errors::Result<Claims> Parse(std::string_view text);

// Sentinel of a device the registry has not seen claimed yet.
struct DeviceNotClaimedError {
  static constexpr std::string_view kText = "device not claimed yet";
  std::string Error() const { return std::string(kText); }
  // True when the target's text contains this error's text (case-sensitive).
  bool Is(const errors::Error& target) const { return target.Contains(kText); }
};
// A new error value holding the sentinel (its text is the sentinel's text).
errors::Error NewDeviceNotClaimedError();
// True when the chain of err holds a DeviceNotClaimedError value, however wrapped.
bool IsDeviceNotClaimed(const errors::Error& err);

// The source of the claim record.
class Gatherer {
 public:
  virtual ~Gatherer() = default;
  // Removes the local claims file; returns the removal error.
  virtual errors::Result<void> DeleteLocal() = 0;
  // Asks the global registry for the claim record with the token as bearer
  // credential; a DeviceNotClaimedError while the device is not claimed yet.
  virtual errors::Result<Claims> Fetch(const context::Context& ctx, const std::string& deviceID,
                                       const std::string& token) = 0;
  // Reads the local claims file; an error also when it lacks cluster or org id.
  virtual errors::Result<Claims> GetLocal() = 0;
  // The path of the local claims file.
  virtual std::string Path() = 0;
  // Writes the local claims file, creating its directory.
  virtual errors::Result<void> StoreLocal(const Claims& c) = 0;
};

}  // namespace vexo::claims
