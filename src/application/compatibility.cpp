/*
 * Rates a camera against fixed limits and lists, then folds the ratings into one colour.
 * NewCompatibilityChecker copies the device facts, installs default readers and lets options
 * replace them. Check then runs twelve checks in a fixed order, and each turns its own failure
 * into a result instead of ending the run. The requester, the capabilities manager and the
 * user-sync callback are used by the checks without a null test, so Check stops early when one of
 * them is absent. Other readers may be empty, and the check that needs one reports it.
 */
#include "src/application/compatibility.h"

#include <chrono>

#include "lib/platform/format/format.h"
#include "lib/platform/format/timefmt.h"
#include "lib/platform/logging/json_field.h"
#include "lib/platform/strings/strings.h"
#include "src/infrastructure/requester/requester.h"
#include "src/infrastructure/sd/sd.h"
#include "src/infrastructure/status/manifest.h"
#include "src/infrastructure/utils/bytes.h"
#include "src/infrastructure/utils/lists.h"
#include "src/logger/logger.h"

namespace vexo::application {

namespace {

// Sizes are binary, so 80 * kMiB is 83,886,080 bytes. A total that equals a limit has reached it:
// exactly 80 MiB of flash is no longer red, and exactly 550 MiB of memory is green.
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kFlashMin = 80 * kMiB;
constexpr uint64_t kFlashGood = 130 * kMiB;
constexpr uint64_t kMemoryMin = 512 * kMiB;
constexpr uint64_t kMemoryGood = 550 * kMiB;

CompatibilityCheckResult Verdict(std::string name, std::string value, const CompatibilityStatus& status) {
  return {std::move(name), std::move(value), status};
}

// Stands in for the result of an empty reader, so that a check words a reader that was not set the
// same way as one that ran and failed.
errors::Error NotAvailable(const char* what) { return errors::Error::New(std::string(what) + " is not available"); }

// Ranks by number because the texts do not sort by severity: as strings, "red" comes before
// "yellow". Any other text ranks 0, like green.
int Severity(const CompatibilityStatus& s) { return s == kRed ? 2 : s == kYellow ? 1 : 0; }

// A capability that the document holds (an empty type marks one that is absent).
const capabilities::Capability* Find(const capabilities::CapabilityMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end() || it->second.Type.empty()) return nullptr;
  // The pointer leads into the caller's map and lasts only as long as that map, which is why
  // checkCapabilities holds its document in a local for the whole loop.
  return &it->second;
}

}  // namespace

const std::vector<std::string>& RequiredAPIs() {
  // Built once, on the first call, so the returned reference stays valid for later callers. The
  // order here is also the order in which checkAPIs names missing ids.
  static const std::vector<std::string> ids = {"analytics-metadata-config",
                                               "api-discovery",
                                               "basic-device-info",
                                               "disk-management",
                                               "disk-properties",
                                               "event-streaming-over-websocket",
                                               "feature-flag",
                                               "fwmgr",
                                               "network-settings",
                                               "ntp",
                                               "param-cgi",
                                               "recording",
                                               "shuttergain-cgi",
                                               "ssh",
                                               "stream-profiles",
                                               "streamstatus",
                                               "user-management",
                                               "zipstream"};
  return ids;
}

bool isIntAllowed(const nlohmann::ordered_json& allowed, int64_t v) {
  // The shape is tested in full before any value is read: indexing a const JSON object with an
  // absent key is undefined, and get on a wrong kind throws. Bounds stored as floating-point
  // numbers count as a wrong shape too.
  if (!allowed.is_object() || !allowed.contains("min_value") || !allowed.contains("max_value") ||
      !allowed["min_value"].is_number_integer() || !allowed["max_value"].is_number_integer()) {
    logger::Error("failed to check int range: internal typecast error", {logging::Any("anyData", allowed)});
    return false;
  }
  // Both ends belong to the range: 10 to 10 holds 10, while 11 to 30 and 1 to 9 do not.
  return allowed["min_value"].get<int64_t>() <= v && allowed["max_value"].get<int64_t>() >= v;
}

bool isStringPrefixAllowed(const nlohmann::ordered_json& allowed, const std::string& prefix) {
  if (!allowed.is_object() || !allowed.contains("values") ||
      !(allowed["values"].is_array() || allowed["values"].is_null())) {
    logger::Error("failed to check string list prefix: internal typecast error", {logging::Any("anyData", allowed)});
    return false;
  }
  // A null list is an accepted shape that holds nothing, so it gives false without the error log
  // line above.
  if (allowed["values"].is_null()) return false;
  for (const auto& v : allowed["values"]) {
    // With position 0, rfind tries only the start of the text: "1920x1080p" matches the prefix
    // "1920x1080", "x1920x1080" does not. Entries that are not texts are passed over.
    if (v.is_string() && v.get<std::string>().rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::shared_ptr<compatibilityChecker> NewCompatibilityChecker(const Context& ctx, std::shared_ptr<Requester> requester,
                                                              std::shared_ptr<capabilities::Manager> caps,
                                                              std::function<errors::Result<bool>()> usersSynced,
                                                              const utils::BasicDeviceInformation* info,
                                                              std::shared_ptr<const apidiscovery::Discovery> discovery,
                                                              std::vector<CompatibilityOption> opts) {
  auto c = std::make_shared<compatibilityChecker>();
  c->ctx = ctx;
  // Has to run before the requester is moved away below. A requester of another type, or a null
  // one, leaves dynamicCreds false, and the firmware check can then give yellow at best.
  if (auto* r = dynamic_cast<requester::Requester*>(requester.get())) c->dynamicCreds = r->IsDynamicCreds();
  c->requester = std::move(requester);
  c->caps = std::move(caps);
  c->id = std::move(usersSynced);
  c->discovery = std::move(discovery);
  // The facts are copied, so info need not outlive this call. Without it the three texts stay
  // empty, which later rates the architecture and the model yellow and the firmware red.
  if (info != nullptr) {
    c->architecture = info->GetArchitecture();
    c->deviceModel = info->GetDeviceModel();
    c->firmwareVersion = info->GetFirmwareVersion();
  }
  c->getFlashInfo = [] { return flash::GetFlashInfo(); };
  c->getMemoryInfo = [] { return memory::GetMemoryInfo(); };
  // Only success or failure is kept; the SD details themselves are dropped.
  c->getSDInfo = [](const Context& ctx, Requester& req) -> errors::Result<void> {
    auto r = sd::GetSDInfo(ctx, req);
    if (!r) return errors::Fail(r.error());
    return errors::Ok();
  };
  c->readVersion = [] { return status::ReadVersion(); };
  // Options run last so that they can override everything set above, and a later option wins over
  // an earlier one.
  for (const auto& opt : opts) {
    if (opt) opt(*c);
  }
  return c;
}

CompatibilityReport compatibilityChecker::Check() {
  logger::Debug("starting device compatibility checks");
  CompatibilityReport r;
  r.Timestamp = format::FormatRFC3339(std::chrono::system_clock::now(), false);
  r.VexoVersion = readVersion ? readVersion() : std::string();
  if (r.VexoVersion.empty()) r.VexoVersion = "unknown";

  // Gathers every absent dependency before reporting, so one run names them all. The return below
  // keeps the checks from calling through a null pointer or an empty callback.
  std::vector<std::string> missing;
  if (!requester) missing.emplace_back("requester");
  if (!caps) missing.emplace_back("capabilities manager");
  if (!id) missing.emplace_back("identity manager");
  if (!missing.empty()) {
    r.Checks.push_back(Verdict("Dependencies", "Missing required dependencies: " + strings::Join(missing, ", "), kRed));
    r.OverallStatus = kRed;
    logCompatibilityReport(r);
    return r;
  }

  // A braced list is evaluated from left to right, so this fixes the order of the camera requests
  // as well as that of the results and log lines.
  r.Checks = {checkArchitecture(), checkFirmware(), checkCapabilities(), checkDeviceModel(),
              checkFlash(),        checkMemory(),   checkPackages(),     checkRecordings(),
              checkRules(),        checkSDCard(),   checkUserSync(),     checkAPIs()};
  // The worst single result decides: eleven greens and one yellow give yellow, and one red
  // outweighs any number of yellows.
  int worst = 0;
  for (const auto& c : r.Checks) worst = std::max(worst, Severity(c.Status));
  r.OverallStatus = worst == 2 ? kRed : worst == 1 ? kYellow : kGreen;
  logCompatibilityReport(r);
  return r;
}

void compatibilityChecker::logCompatibilityReport(const CompatibilityReport& r) const {
  for (const auto& c : r.Checks) {
    logger::Info("compatibility check result", {logger::String("check_name", c.Name),
                                                logger::String("status", c.Status), logger::String("value", c.Value)});
  }
  logger::Info("device compatibility report",
               {logger::String("overall_status", r.OverallStatus),
                logger::Int("total_checks", static_cast<int64_t>(r.Checks.size())),
                logger::String("vexo_version", r.VexoVersion), logger::String("timestamp", r.Timestamp)});
}

CompatibilityCheckResult compatibilityChecker::checkArchitecture() const {
  // An unknown architecture is only yellow, since nothing was found to contradict the need; a
  // known one other than aarch64 is red.
  if (architecture.empty()) return Verdict("Architecture", "unknown (device info unavailable)", kYellow);
  return Verdict("Architecture", architecture, architecture == "aarch64" ? kGreen : kRed);
}

CompatibilityCheckResult compatibilityChecker::checkFirmware() const {
  const std::string name = "AXIS OS Version";
  // Only versions with exactly two dots go on to the lists: "12.10.1" does, while "12.10" and an
  // empty text are red at once.
  size_t dots = 0;
  for (char ch : firmwareVersion) dots += ch == '.';
  if (dots != 2) return Verdict(name, firmwareVersion, kRed);
  if (!utils::FirmwareInList(supportedFirmware, firmwareVersion)) return Verdict(name, firmwareVersion, kRed);
  const bool outdated = utils::FirmwareInList(outdatedFirmware, firmwareVersion);
  // The version is on the supported list by now, so red is no longer possible. Green needs both a
  // version that is not outdated and the dynamic credentials.
  return Verdict(name, firmwareVersion, !outdated && dynamicCreds ? kGreen : kYellow);
}

CompatibilityCheckResult compatibilityChecker::checkCapabilities() const {
  const std::string name = "Capabilities";
  const capabilities::DeviceCapabilityRequest doc = caps->DeviceCapabilityRequest();
  if (doc.Device.empty()) return Verdict(name, "Failed checkCapabilities: device capabilities not found", kRed);
  if (doc.Channels.empty()) return Verdict(name, "Failed checkCapabilities: channels capabilities not found", kRed);
  // A missing capability returns red at once and discards a yellow found earlier. An unsupported
  // value only turns the result yellow, and the loop goes on because a later channel may still be
  // red.
  CompatibilityCheckResult out = Verdict(name, "OK", kGreen);
  for (size_t i = 0; i < doc.Channels.size(); ++i) {
    const capabilities::CapabilityMap& m = doc.Channels[i].Capabilities;
    const capabilities::Capability* res = Find(m, "recording_resolution");
    if (res == nullptr) {
      return Verdict(name, Sprintf("Failed checkCapabilities: channel %d missing recording resolution capability", i),
                    kRed);
    }
    // The status test keeps the first yellow finding: if channel 0 lacks both the resolution and
    // the frame rate, the report names the resolution.
    if (!isStringPrefixAllowed(res->AllowedValues, "1920x1080") && out.Status == kGreen) {
      out = Verdict(name,
                   Sprintf("Failed checkCapabilities: channel %d does not support required resolution of 1920x1080", i),
                   kYellow);
    }
    const capabilities::Capability* fps = Find(m, "recording_fps");
    if (fps == nullptr) {
      return Verdict(name, Sprintf("Failed checkCapabilities: channel %d missing recording frame rate capability", i),
                    kRed);
    }
    if (!isIntAllowed(fps->AllowedValues, 10) && out.Status == kGreen) {
      out = Verdict(name,
                   Sprintf("Failed checkCapabilities: channel %d does not support required frame rate of 10 fps", i),
                   kYellow);
    }
  }
  return out;
}

CompatibilityCheckResult compatibilityChecker::checkDeviceModel() const {
  const std::string& certified = certifiedModels;
  // A model that is not listed passes when its first 3 characters match a listed one, as
  // "P3299-ZZ" does beside "P3265-LVE". The check has no red outcome, so an uncertified model
  // alone leaves the overall status yellow.
  const bool ok = !deviceModel.empty() && (utils::DeviceModelInList(certified, deviceModel) ||
                                           utils::DeviceModelPrefixInList(certified, deviceModel, 3));
  return Verdict("Device Model", deviceModel, ok ? kGreen : kYellow);
}

CompatibilityCheckResult compatibilityChecker::checkFlash() const {
  auto info =
      getFlashInfo ? getFlashInfo() : errors::Result<flash::FlashInfo>(errors::Fail(NotAvailable("flash reader")));
  if (!info) return Verdict("Flash", Sprintf("Failed checkFlash: %v", info.error()), kRed);
  const std::string value = utils::BytesToString(info->BytesTotal) + " (" + info->FileSystem + ")";
  // Judged by total size, not free space, and before the file system: too small is red whatever
  // the file system is.
  if (info->BytesTotal < kFlashMin) return Verdict("Flash", value, kRed);
  const bool goodFS = info->FileSystem == "ext4" || info->FileSystem == "ubifs";
  // Green takes both conditions: 200 MiB on ext3 is yellow, and so is 100 MiB on ubifs.
  return Verdict("Flash", value, info->BytesTotal >= kFlashGood && goodFS ? kGreen : kYellow);
}

CompatibilityCheckResult compatibilityChecker::checkMemory() const {
  auto info =
      getMemoryInfo ? getMemoryInfo() : errors::Result<memory::MemoryInfo>(errors::Fail(NotAvailable("memory reader")));
  if (!info) return Verdict("Memory", Sprintf("Failed checkMemory: %v", info.error()), kRed);
  const std::string value = utils::BytesToString(info->BytesTotal);
  if (info->BytesTotal < kMemoryMin) return Verdict("Memory", value, kRed);
  return Verdict("Memory", value, info->BytesTotal < kMemoryGood ? kYellow : kGreen);
}

CompatibilityCheckResult compatibilityChecker::checkPackages() const {
  auto list =
      getAcapServices
          ? getAcapServices(ctx, *requester)
          : errors::Result<std::vector<AcapService>>(errors::Fail(NotAvailable("the camera's application list")));
  if (!list) return Verdict("Packages", Sprintf("Failed checkPackages: %v", list.error()), kRed);
  for (const auto& s : *list) {
    // The name must match exactly, so "AXIS Object Analytics Beta" does not count. The version is
    // shown but not judged.
    if (s.Name == "AXIS Object Analytics") return Verdict("Packages", s.Name + " " + s.Version, kGreen);
  }
  return Verdict("Packages", "Failed checkPackages: Not Installed", kRed);
}

CompatibilityCheckResult compatibilityChecker::checkRecordings() const {
  if (!recordings) {
    return Verdict("Recordings", Sprintf("Failed checkRecordings: %v", NotAvailable("the camera's recordings client")),
                   kRed);
  }
  // Only the success of the read matters; the recording it gives is not looked at.
  auto r = recordings->Newest(ctx, *requester);
  if (!r) return Verdict("Recordings", Sprintf("Failed checkRecordings: %v", r.error()), kRed);
  return Verdict("Recordings", "OK", kGreen);
}

CompatibilityCheckResult compatibilityChecker::checkRules() const {
  auto r = getActionRules ? getActionRules(ctx, *requester)
                          : errors::Result<void>(errors::Fail(NotAvailable("the camera's action service client")));
  if (!r) return Verdict("Rules", Sprintf("Failed checkRules: %v", r.error()), kRed);
  return Verdict("Rules", "OK", kGreen);
}

CompatibilityCheckResult compatibilityChecker::checkSDCard() const {
  auto r = getSDInfo ? getSDInfo(ctx, *requester) : errors::Result<void>(errors::Fail(NotAvailable("the SD reader")));
  if (!r) return Verdict("SD Card Slot", Sprintf("Failed checkSDCard: %v", r.error()), kRed);
  return Verdict("SD Card Slot", "OK", kGreen);
}

CompatibilityCheckResult compatibilityChecker::checkUserSync() const {
  // Called without a test for an empty callback, which would throw; Check has ruled that out. A
  // failed query and a plain "no" are both red but carry different texts.
  auto synced = id();
  if (!synced) return Verdict("User Sync", Sprintf("Failed checkUserSync: %v", synced.error()), kRed);
  if (!*synced) return Verdict("User Sync", "Failed checkUserSync: Not Synced", kRed);
  return Verdict("User Sync", "OK", kGreen);
}

CompatibilityCheckResult compatibilityChecker::checkAPIs() const {
  if (!discovery) return Verdict("API Availability", "API discovery not available", kRed);
  std::vector<std::string> missing;
  for (const auto& api : RequiredAPIs()) {
    // Goes through the whole list instead of stopping at the first gap, so one report names each
    // absent API.
    if (!discovery->HasAPI(api)) missing.push_back(api);
  }
  if (!missing.empty()) return Verdict("API Availability", "Missing APIs: " + strings::Join(missing, ", "), kRed);
  return Verdict("API Availability", "OK", kGreen);
}

}  // namespace vexo::application
