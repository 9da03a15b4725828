// The compatibility report: at start-up, once the camera's basic facts are known
// and the capabilities have been read once, the camera is rated against what the
// agent needs (architecture, AXIS OS version, recording capabilities, model,
// flash and memory, Object Analytics, the recording, rule, SD-card, user and API
// services). The result is logged, one line per check and a summary line; it is
// not stored, sent or served, and start-up goes on whatever it says.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/infrastructure/apidiscovery/apidiscovery.h"
#include "src/infrastructure/flash/flash.h"
#include "src/infrastructure/memory/memory.h"
#include "src/infrastructure/recordings/recordings.h"
#include "src/infrastructure/utils/device_info.h"
#include "src/interface/capabilities/capabilities.h"
#include "src/interface/devicerequester/devicerequester.h"

namespace vexo::application {

// "green", "yellow" or "red", in rising order of severity.
using CompatibilityStatus = std::string;
inline const CompatibilityStatus kGreen = "green";
inline const CompatibilityStatus kYellow = "yellow";
inline const CompatibilityStatus kRed = "red";

struct CompatibilityCheckResult {
  std::string Name;
  std::string Value;  // what was found, or why the check failed
  CompatibilityStatus Status;
};

struct CompatibilityReport {
  std::vector<CompatibilityCheckResult> Checks;  // in the order they ran
  CompatibilityStatus OverallStatus;
  std::string Timestamp;    // "timestamp": when the checks began (RFC 3339, local offset)
  std::string VexoVersion;  // "vexo_version"
};

// One installed camera application, as far as the report reads it.
struct AcapService {
  std::string Name;  // the name the camera shows ("AXIS Object Analytics")
  std::string Version;
};

using Requester = devicerequester::Requester;

class compatibilityChecker {
 public:
  Context ctx;  // bounds every camera request of the checks
  std::shared_ptr<Requester> requester;
  bool dynamicCreds = false;  // the requester uses the camera's service-account user
  std::shared_ptr<capabilities::Manager> caps;
  // The device-user manager's AreUsersSynced; empty when there is no manager.
  std::function<errors::Result<bool>()> id;
  std::shared_ptr<const apidiscovery::Discovery> discovery;
  std::string architecture;
  std::string deviceModel;
  std::string firmwareVersion;

  // Readers; an option may replace any of them. The camera readers below are
  // filled in by the start-up from the camera clients; an empty one fails its
  // check with "... is not available".
  std::function<errors::Result<flash::FlashInfo>()> getFlashInfo;
  std::function<errors::Result<memory::MemoryInfo>()> getMemoryInfo;
  std::function<errors::Result<std::vector<AcapService>>(const Context&, Requester&)> getAcapServices;
  // The recording list; the check passes when its newest recording can be read
  // (with or without a recording).
  std::shared_ptr<recordings::Source> recordings;
  // Succeeds when the camera's action rules can be listed.
  std::function<errors::Result<void>(const Context&, Requester&)> getActionRules;
  // Succeeds when the camera reports exactly one SD disk.
  std::function<errors::Result<void>(const Context&, Requester&)> getSDInfo;
  // The program's version ("unknown" when empty).
  std::function<std::string()> readVersion;

  // Runs the checks, logs the report and gives it.
  CompatibilityReport Check();
  void logCompatibilityReport(const CompatibilityReport& r) const;

 private:
  CompatibilityCheckResult checkArchitecture() const;
  CompatibilityCheckResult checkFirmware() const;
  CompatibilityCheckResult checkCapabilities() const;
  CompatibilityCheckResult checkDeviceModel() const;
  CompatibilityCheckResult checkFlash() const;
  CompatibilityCheckResult checkMemory() const;
  CompatibilityCheckResult checkPackages() const;
  CompatibilityCheckResult checkRecordings() const;
  CompatibilityCheckResult checkRules() const;
  CompatibilityCheckResult checkSDCard() const;
  CompatibilityCheckResult checkUserSync() const;
  CompatibilityCheckResult checkAPIs() const;
};

using CompatibilityOption = std::function<void(compatibilityChecker&)>;

// Fills the checker (architecture, model and firmware stay empty without device
// information), sets the default readers, then applies each option in order
// (an empty option is skipped). Cannot fail.
std::shared_ptr<compatibilityChecker> NewCompatibilityChecker(const Context& ctx, std::shared_ptr<Requester> requester,
                                                              std::shared_ptr<capabilities::Manager> caps,
                                                              std::function<errors::Result<bool>()> usersSynced,
                                                              const utils::BasicDeviceInformation* info,
                                                              std::shared_ptr<const apidiscovery::Discovery> discovery,
                                                              std::vector<CompatibilityOption> opts = {});

// True when the allowed values are an integer range holding v.
bool isIntAllowed(const nlohmann::ordered_json& allowed, int64_t v);
// True when the allowed values are a list of texts of which one begins with prefix.
bool isStringPrefixAllowed(const nlohmann::ordered_json& allowed, const std::string& prefix);

// The API ids the agent needs, in check order.
const std::vector<std::string>& RequiredAPIs();

}  // namespace vexo::application
