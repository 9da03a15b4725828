/*
 * Warns when the SD card is too small for the configured recording retention.
 * CalculateCapsWarnings gathers the card size, the camera's stream profiles, the recording configs
 * and the retention days, then estimates the space each recording needs from its profile's bit
 * rate and stops at the first that does not fit. A failed lookup or an unreadable number ends the
 * calculation with an error, so a result without warnings is distinct from a failure.
 */
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "lib/platform/format/format.h"
#include "lib/platform/http/http.h"
#include "src/interface/capabilities/capabilities.h"
#include "lib/platform/logging/json_field.h"
#include "src/logger/logger.h"

namespace vexo::capabilities {

namespace {

constexpr const char* kRetentionCapability = "device_recording_retention";
constexpr const char* kBitRateParameter = "videoabrtargetbitrate";
constexpr int64_t kSecondsPerDay = 86400;

// strconv.Atoi: an optional sign and decimal digits, nothing else.
errors::Result<int64_t> Atoi(const std::string& s) {
  auto fail = [&](const char* why) {
    return errors::Fail(Errorf("strconv.Atoi: parsing %q: %s", s, why));
  };
  // The empty string and a lone sign both leave i equal to the size, so the next line refuses
  // them.
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return fail("invalid syntax");
  // Checked before the conversion because strtoll skips leading blanks and stops quietly at
  // trailing text: " 7" and "7d" would both pass as 7.
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return fail("invalid syntax");
  }
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // refuse a good number.
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return fail("value out of range");
  return static_cast<int64_t>(v);
}

// retention days × (kbit/s × 1000 / 8) bytes per second × 86400; nullopt when
// the product does not fit in 64 bits.
std::optional<int64_t> SpaceNeeded(int64_t retentionDays, int64_t bitRateKbps) {
  // Example: 30 days at 1000 kbit/s is 1000000 bits, 125000 bytes a second, 10800000000 bytes a
  // day and 324000000000 in total. The division by 8 loses nothing, since bits is a multiple of
  // 1000.
  int64_t bits = 0;
  if (__builtin_mul_overflow(bitRateKbps, int64_t{1000}, &bits)) return std::nullopt;
  int64_t perDay = 0;
  if (__builtin_mul_overflow(bits / 8, kSecondsPerDay, &perDay)) return std::nullopt;
  int64_t total = 0;
  if (__builtin_mul_overflow(retentionDays, perDay, &total)) return std::nullopt;
  return total;
}

}  // namespace

nlohmann::ordered_json ToJSON(const UserWarnings& w) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : w) j[k] = v;
  return j;
}

errors::Result<UserWarnings> CalculateCapsWarnings(const Context& ctx, devicerequester::Requester& req, Manager& manager,
                                                   cameraconfig::Config& cameraConfig, WarningSources& sources) {
  auto totalSize = sources.SDTotalSize(ctx, req);
  if (!totalSize) return errors::Fail(Errorf("could not get disk info. got error: %v", totalSize.error()));

  auto profiles = cameraConfig.GetProfileInfo(ctx, req);
  if (!profiles) return errors::Fail(profiles.error());

  const std::vector<RecordingProfileUse> configs = sources.RecordingConfigs();

  const capabilities::DeviceCapabilityRequest doc = manager.DeviceCapabilityRequest();
  // Without the capability the text stays empty, which Atoi refuses, so a device lacking the
  // setting gives an error and not an empty result.
  std::string retentionText;
  if (auto it = doc.Device.find(kRetentionCapability); it != doc.Device.end()) retentionText = it->second.CurrentValue;
  auto retention = Atoi(retentionText);
  if (!retention) return errors::Fail(retention.error());

  for (const auto& rc : configs) {
    auto profile = profiles->find(rc.RecordingProfileName);
    if (profile == profiles->end() || !profile->second.Exists) {
      logger::Warn("stream profile not found for recording config",
                   {logger::String("profileName", rc.RecordingProfileName), logging::Any("recordingConfig", rc.Record)});
      continue;
    }
    auto params = http::Values::Parse(profile->second.Parameters);
    if (!params) return errors::Fail(params.error());
    auto bitRate = Atoi(params->Get(kBitRateParameter));
    if (!bitRate) return errors::Fail(bitRate.error());

    // A product beyond 64 bits is far beyond any card.
    std::optional<int64_t> needed = SpaceNeeded(*retention, *bitRate);
    // A need equal to the card size already warns.
    if (!needed || *needed >= *totalSize) {
      return UserWarnings{{RetentionSpaceExceeded,
                           Sprintf("retention space exceeded. total size %v, retention: %v", *totalSize, *retention)}};
    }
  }
  return UserWarnings{};
}

}  // namespace vexo::capabilities
