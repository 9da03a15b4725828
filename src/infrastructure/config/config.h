// The process-wide configuration record, filled once at start from environment
// variables (with defaults) and only read afterwards; the cloud host names handed
// out by the global registry; and the settings from which a requester is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"
#include "src/infrastructure/config/features/health_check/health_check.h"
#include "src/interface/identity/device_id_source.h"
#include "src/interface/secrets/secrets.h"
#include "src/logger/logger.h"
#include "src/storage/storage.h"

namespace vexo::identity {
class KeyHandler;
}  // namespace vexo::identity

namespace vexo::config {

using Duration = std::chrono::nanoseconds;

// NTP servers given to the camera at first run.
struct NtpConfig {
  std::vector<std::string> List;  // NTP_SERVER_ADDRS
};

// Targets of the ping diagnostic besides the cloud hosts.
struct PingTestConfig {
  std::vector<std::string> List;  // PING_TEST_SERVER_ADDRS
};

// Conversion rules of every key (see Decode):
//   - unset and empty are the same; an empty value takes the default, and with no
//     default the field keeps its zero value;
//   - flags: 1 t T true TRUE True / 0 f F false FALSE False;
//   - integers (int64) and counts (uint64): base 10, or 0x / 0o / 0b prefixes and a
//     leading 0 for octal ("010" is 8);
//   - durations: Go duration syntax ("30s", "5m", "1h");
//   - URLs: http::URL::Parse;
//   - lists: split at every ";", drop pieces that are empty BEFORE trimming, trim
//     white space around the others (so "a; ;b;;" gives "a", "", "b").
// A value that does not convert fails Load.
struct Config {
  std::string DeviceRegistrationHost;   // K3K_DEVICE_REGISTRATION_HOST, required
  std::string DeviceURL;                // DEVICE_URL "http://localhost:80"
  std::string PublicAddress;            // PUBLIC_ADDRESS ":9000"
  std::string VideoManagerAPI;          // VIDEO_MANAGER_API "127.0.0.1:8010"
  http::URL VapixBaseURLDynamicUser;    // VAPIX_BASE_URL_DYNAMIC_USER "http://127.0.0.12"
  bool PublicHTTPEnabled = false;       // PUBLIC_HTTP_ENABLED true
  bool PublicHTTPSEnabled = false;      // PUBLIC_HTTPS_ENABLED true
  std::string PublicHTTPSAddress;       // PUBLIC_HTTPS_ADDRESS ":9443"
  std::string PublicTLSCertPath;        // PUBLIC_TLS_CERT_PATH; empty: FlashLocation/tls/vexo.crt
  std::string PublicTLSKeyPath;         // PUBLIC_TLS_KEY_PATH; empty: FlashLocation/tls/vexo.key
  int64_t PublicAPIRateLimit = 0;       // PUBLIC_API_RATE_LIMIT 10
  int64_t PublicAPIRateBurst = 0;       // PUBLIC_API_RATE_BURST 20
  std::string GlobalRegistrationURL;    // derived: "https://" + DeviceRegistrationHost
  std::string DiskLocation;             // DISK_LOCATION "/var/spool/storage/SD_DISK"
  std::string FlashLocation;            // FLASH_LOCATION "/usr/local/packages/vexo_edge_poc/localdata"
  std::string PrivateKeyFilename;       // PRIVATE_KEY_FILENAME "pk.pem"
  std::string ClaimsFilename;           // CLAIMS_FILENAME "claims.json"
  std::string CertFilename;             // CERT_FILENAME "device.cert"
  std::string SupportedFirmwareVersions;  // SUPPORTED_FIRMWARE_VERSIONS "11.11.*;12.6.*-12.11.*" (plain text)
  std::string OutdatedFirmwareVersions;   // OUTDATED_FIRMWARE_VERSIONS "12.0.*-12.9.*" (plain text)
  std::string CertifiedDeviceModels;      // CERTIFIED_DEVICE_MODELS, 53 patterns (plain text)
  int64_t OrchestratorFrequency = 0;      // ORCHESTRATOR_FREQUENCY 30 (seconds)
  int64_t OrchestratorMaxFrequency = 0;   // ORCHESTRATOR_MAX_FREQUENCY 1800 (seconds)
  int64_t DeviceCheckerFrequency = 0;     // DEVICE_CHECKER_FREQUENCY 60 (seconds)
  Duration LowerFrequencyCheckerFrequency{0};  // LOWER_FREQUENCY_CHECKER_FREQUENCY "1h"
  Duration ClaimsCheckFrequency{0};            // CLAIMS_CHECK_FREQUENCY "30s"
  Duration DeviceRegistrationConflictPauseDuration{0};  // REGISTRATION_CONFLICT_PAUSE_DURATION "30s"
  int64_t DeviceRegistrationMaxAttempts = 0;            // REGISTRATION_CONFLICT_MAX_ATTEMPTS 30
  Duration InitialPasswordRotationPauseDuration{0};     // INITIAL_PASSWORD_ROTATION_PAUSE_DURATION "30s"
  int64_t InitialPasswordRotationMaxAttempts = 0;       // INITIAL_PASSWORD_ROTATION_MAX_ATTEMPTS 30
  NtpConfig NtpServers;                 // NTP_SERVER_ADDRS "0.pool.ntp.org;1.pool.ntp.org"
  PingTestConfig PingServers;           // PING_TEST_SERVER_ADDRS "one.one.one.one"
  std::string DNSServer;                // DNS_SERVER_ADDRESS "1.1.1.1"
  std::string VideoManagerMotionDetectionHost;  // VIDEO_MANAGER_MOTION_DETECTION_HOST "0.0.0.0"
  std::string VideoManagerMotionDetectionPort;  // VIDEO_MANAGER_MOTION_DETECTION_PORT "8098"
  Duration HealthStatusUpdatePeriod{0};  // HEALTH_STATUS_UPDATE_PERIOD "60s"
  Duration HealthStatusSendPeriod{0};    // HEALTH_STATUS_SEND_PERIOD "60s"
  std::vector<health_check::ACAPHealthChecker> ACAPHealthCheckers;  // derived: HealthCheckers()
  uint64_t LowFlashBytes = 0;            // LOW_FLASH_BYTES 1048576
  uint64_t LowMemoryBytes = 0;           // LOW_MEMORY_BYTES 52428800
  uint64_t LowSDBytes = 0;               // LOW_SD_BYTES 104857600
  uint64_t FlashReserveMultiplier = 0;   // FLASH_RESERVE_MULTIPLIER 1
  uint64_t MemoryReserveMultiplier = 0;  // MEMORY_RESERVE_MULTIPLIER 3
  std::string LogFilePath;               // LOG_FILE_PATH "/var/spool/storage/SD_DISK/velmora/vexo-data/logs/vexo.log"
  std::string LogConsoleLevel;           // LOG_CONSOLE_LEVEL "info"
  std::string LogFileLevel;              // LOG_FILE_LEVEL "info"
  int64_t LogMaxSizeMB = 0;              // LOG_MAX_SIZE_MB 5
  int64_t LogMaxBackups = 0;             // LOG_MAX_BACKUPS 30
  int64_t LogMaxAgeDays = 0;             // LOG_MAX_AGE_DAYS 30
  bool LogCompress = false;              // LOG_COMPRESS true
  int64_t LogBufferSize = 0;             // LOG_BUFFER_SIZE 65536
  bool LogDevelopment = false;           // LOG_DEVELOPMENT false
  bool LogFileEnable = false;            // LOG_FILE_ENABLE false
  logger::Config LogConfig;              // derived by loadLoggerConfig
  bool EnableStatusPageLogs = false;     // ENABLE_STATUS_PAGE_LOGS false
  bool EnableHTTPSSupport = false;       // ENABLE_HTTPS_SUPPORT false
  bool EnableRDAV2 = false;              // ENABLE_RDA_V2 false
  Duration DeviceLinkPollInterval{0};    // DEVICE_LINK_POLL_INTERVAL "5m"
  // Package downloads from plain-http addresses, or over TLS without certificate
  // checks; off, every pull address must be https and verified.
  bool AllowInsecurePullAddress = false;  // ALLOW_INSECURE_PULL_ADDRESS false

  // Deployment settings without defaults.
  std::string DeviceDefaultPassword;               // DEVICE_DEFAULT_PASSWORD (secret: never log)
  std::string CertificateDomain;                   // CERTIFICATE_DOMAIN
  std::string DiagnosticsPreviewRegistryURL;       // DIAGNOSTICS_PREVIEW_REGISTRY_URL
  std::string DiagnosticsPreviewRhpURL;            // DIAGNOSTICS_PREVIEW_RHP_URL
  std::string DiagnosticsPreviewRdaURL;            // DIAGNOSTICS_PREVIEW_RDA_URL
  std::string DiagnosticsIntegrationRegistryURL;   // DIAGNOSTICS_INTEGRATION_REGISTRY_URL
  std::string DiagnosticsIntegrationRhpURL;        // DIAGNOSTICS_INTEGRATION_RHP_URL
  std::string DiagnosticsIntegrationRdaURL;        // DIAGNOSTICS_INTEGRATION_RDA_URL
  std::string DiagnosticsProductionRhpURL;         // DIAGNOSTICS_PRODUCTION_RHP_URL
  std::string DiagnosticsProductionRdaURL;         // DIAGNOSTICS_PRODUCTION_RDA_URL
  std::string FirmwareHelpLink;                    // FIRMWARE_HELP_LINK
  std::string CertifiedModelsHelpLink;             // CERTIFIED_MODELS_HELP_LINK
  std::string OS13AdvisoryLink;                    // OS13_ADVISORY_LINK
  std::string DefaultPortalLink;                   // DEFAULT_PORTAL_LINK
  std::string DiagnosticsDownloadURL;              // DIAGNOSTICS_DOWNLOAD_URL

  // Which flash files are private, and the flash root to walk: with HTTPS support
  // the record built from FlashLocation, PrivateKeyFilename and PublicTLSKeyPath,
  // else the fixed legacy record.
  storage::FlashPermissions FlashPermissions() const;
};

// Looks up one environment variable; nullopt when unset.
using LookupFunc = std::function<std::optional<std::string>(const std::string& key)>;
// The process environment.
std::optional<std::string> LookupEnv(const std::string& key);

// Decodes every key through lookup and adds the derived values, exactly as Load
// does, without touching the process-wide record.
errors::Result<Config> Decode(const LookupFunc& lookup);
// The record Load would make with every variable unset, except that the required
// registration host stays empty instead of failing. Handy for tests.
Config Defaults();

// One key of the table that Decode reads, as docs/SETTINGS.md lists it.
struct KeyInfo {
  std::string name;
  std::optional<std::string> def;  // none: the field stays empty (zero)
  bool required = false;           // Decode fails without it
  // When the key must be set although the start goes on without it ("on a
  // camera", "until claimed"); empty for the rest.
  std::string needed;
  std::string form;                // "boolean", "Go duration", "integer seconds", ...
  std::string what;
};
// Every key, in the order Decode reads them.
std::vector<KeyInfo> KeyTable();

// Fills the process-wide record from the environment. On failure it is left as it was.
errors::Result<void> Load();
// The process-wide record. Read-only after start-up.
const Config& Get();
// Replaces the process-wide record whole (Load, and tests that need other values).
void Set(Config cfg);

// The logger settings from the log fields.
logger::Config loadLoggerConfig(const Config& cfg);

// The cloud host names from the global registry.
struct CloudUrls {
  std::string ApiGatewayHost;      // "gateway_api"
  std::string DeviceProxyHost;     // "device_proxy"
  std::string RhpHost;             // "rhp"
  std::string RdaHost;             // "rda"
  std::string RHPDiagnosticsHost;  // "rhp_diagnostics"
  std::string PortalLink;          // "portal_link" (a full link, used unchanged)

  std::string ApiGatewayURL() const { return "https://" + ApiGatewayHost; }
  std::string DeviceProxyURL() const { return "https://" + DeviceProxyHost; }
  std::string RhpURL() const { return "wss://" + RhpHost; }
  std::string RhpDiagnosticsURL() const { return "wss://" + RHPDiagnosticsHost; }
  std::string RdaURL() const { return "wss://" + RdaHost; }

  bool operator==(const CloudUrls&) const = default;
};
// JSON with the keys above, in that order; missing or null keys read as empty, a
// value of another type throws nlohmann::json::type_error (as a wrongly typed
// file must not pass).
void to_json(nlohmann::ordered_json& j, const CloudUrls& u);
void from_json(const nlohmann::ordered_json& j, CloudUrls& u);
void to_json(nlohmann::json& j, const CloudUrls& u);
void from_json(const nlohmann::json& j, CloudUrls& u);

// The settings from which a requester is made.
struct BackendConfig {
  std::optional<http::URL> URL;                  // base URL; required
  Duration Timeout{0};                           // HTTP client time-out; 0 becomes 10 s
  // The cloud requester's (NewCloudRequester): signs the bearer JWT of every
  // request; absent for camera requesters.
  std::shared_ptr<identity::KeyHandler> KeyHandler;
  // The subject of that token, asked at each request: the device id of the
  // identity start-up carries (registration and claim update it); empty when
  // absent.
  identity::DeviceIDSource DeviceID;
  secrets::SecretsRetrievalFunc SecretFunc;      // camera user name and password
  secrets::SecretsInvalidatorFunc SecretInvalidatorFunc;  // after a 401 or 403; default does nothing
  bool IsDynamicCreds = false;                   // camera service-account user, sent as Basic
  // The transport: the loopback-aware HTTPS one when set (ENABLE_HTTPS_SUPPORT),
  // else the default one.
  bool EnableHTTPSSupport = false;

  // "no URL provided" without URL; completes Timeout and SecretInvalidatorFunc.
  errors::Result<void> Sanitize();
};

}  // namespace vexo::config
