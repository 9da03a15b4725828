/*
 * Works out whether the recordings kept over the retention period would fill the SD card. The
 * store's configurations are first flattened by RecordingProfileUses; CalculateCapsWarnings then
 * takes them with the card size, stream profiles and device capabilities, all read beforehand, and
 * looks up the bit rate in each configuration's profile. It does no camera calls of its own and
 * keeps nothing between calls.
 */
#include "src/models/axis_capabilities/warnings.h"

#include <optional>
#include <string>

#include "lib/platform/format/format.h"
#include "lib/platform/http/http.h"
#include "lib/platform/logging/json_field.h"
#include "lib/platform/strings/strings.h"
#include "src/logger/logger.h"

namespace vexo::axis_capabilities {

namespace {

constexpr const char* kRetentionCapability = "device_recording_retention";
constexpr const char* kBitRateParameter = "videoabrtargetbitrate";
constexpr int64_t kSecondsPerDay = 86400;

// retention days × (kbit/s × 1000 / 8) bytes per second × 86400; nullopt when
// the product does not fit in 64 bits.
std::optional<int64_t> SpaceNeeded(int64_t retentionDays, int64_t bitRateKbps) {
  // For 30 days at 2000 kbit/s: 2000000 bits, 250000 bytes a second, 21600000000 bytes a day,
  // 648000000000 in all. Each product is checked because signed overflow is undefined behaviour.
  int64_t bits = 0;
  if (__builtin_mul_overflow(bitRateKbps, int64_t{1000}, &bits)) return std::nullopt;
  int64_t perDay = 0;
  if (__builtin_mul_overflow(bits / 8, kSecondsPerDay, &perDay)) return std::nullopt;
  int64_t total = 0;
  if (__builtin_mul_overflow(retentionDays, perDay, &total)) return std::nullopt;
  return total;
}

}  // namespace

std::vector<RecordingProfileUse> RecordingProfileUses(const channel::RecordingStore* store) {
  std::vector<RecordingProfileUse> out;
  if (!store) return out;
  auto all = store->GetAll();
  if (!all) return out;
  for (const auto& [id, rc] : *all) {
    nlohmann::ordered_json record;
    to_json(record, rc);
    out.push_back({rc.RecordingProfileName, std::move(record)});
  }
  return out;
}

errors::Result<capabilities::UserWarnings> CalculateCapsWarnings(
    const errors::Result<int64_t>& sdTotalSize, const cameraconfig::Profiles* profiles,
    const errors::Error& profilesError, const std::vector<RecordingProfileUse>& configs,
    const capabilities::CapabilityMap& device) {
  if (!sdTotalSize) return errors::Fail(Errorf("could not get disk info. got error: %v", sdTotalSize.error()));
  const int64_t totalSize = *sdTotalSize;
  if (!profiles) return errors::Fail(profilesError);

  // A missing capability leaves this text empty, which the integer reader refuses, so it fails
  // like a malformed number. The check comes before the loop and so applies even with no
  // configurations.
  std::string retentionText;
  if (auto it = device.find(kRetentionCapability); it != device.end()) retentionText = it->second.CurrentValue;
  auto retention = strings::Atoi(retentionText);
  if (!retention) return errors::Fail(retention.error());

  for (const auto& rc : configs) {
    auto profile = profiles->find(rc.RecordingProfileName);
    // A profile that is listed but marked as not existing counts as absent.
    if (profile == profiles->end() || !profile->second.Exists) {
      logger::Warn("stream profile not found for recording config",
                   {logger::String("profileName", rc.RecordingProfileName), logging::Any("recordingConfig", rc.Record)});
      continue;
    }
    auto params = http::Values::Parse(profile->second.Parameters);
    if (!params) return errors::Fail(params.error());
    auto bitRate = strings::Atoi(params->Get(kBitRateParameter));
    if (!bitRate) return errors::Fail(bitRate.error());

    // A product beyond 64 bits is far beyond any card.
    std::optional<int64_t> needed = SpaceNeeded(*retention, *bitRate);
    // Each configuration is weighed against the whole card by itself, without adding up the
    // others, and a need equal to the card's size already warns.
    if (!needed || *needed >= totalSize) {
      return capabilities::UserWarnings{
          {capabilities::RetentionSpaceExceeded,
           Sprintf("retention space exceeded. total size %v, retention: %v", totalSize, *retention)}};
    }
  }
  return capabilities::UserWarnings{};
}

}  // namespace vexo::axis_capabilities
