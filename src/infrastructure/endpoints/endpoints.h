// The endpoints of the cloud services that the agent calls, in one place. Paths
// without a leading slash are joined onto a requester's base URL (the global
// registry's, the device proxy's); the others begin with "/" and are appended
// to a service's address as it stands, such as CloudUrls::ApiGatewayURL(),
// which ends without one: every API gateway path begins with "/".
#pragma once

#include <string>
#include <string_view>

namespace vexo::endpoints {

// Global registry (HTTPS, registry token).
inline constexpr std::string_view kRegister = "v2/device/global/register";  // POST
inline std::string ClaimStatus(std::string_view device_id) {                // GET
  return "v1/device/global/status/" + std::string(device_id) + "/claim";
}
inline constexpr std::string_view kCloudConfig = "v1/device/config";  // GET: the cloud addresses
inline std::string UserSecrets(std::string_view device_id) {          // POST, GET
  return "v1/device/global/" + std::string(device_id) + "/secrets";
}
inline std::string PassphraseBackup(std::string_view device_id) {  // POST
  return "v1/device/global/" + std::string(device_id) + "/passphrase";
}
inline std::string DeviceEventLatest(std::string_view device_id) {  // GET
  return "/v2/device/event/latest/" + std::string(device_id);
}
inline std::string DeviceEventAcknowledge(std::string_view event_id) {  // DELETE
  return "/v2/device/event/acknowledge/" + std::string(event_id);
}

// Device proxy (HTTPS).
inline std::string DeviceIdentity(std::string_view guid) {  // PUT request (registry token), PATCH renewal (certificate)
  return "v3/proxy/v2/device/identities/" + std::string(guid);
}
inline std::string AccessToken(std::string_view guid) {  // POST, with the certificate
  return "/v3/proxy/v2/device/identities/" + std::string(guid) + "/jwt";
}

// API gateway (HTTPS, access token).
inline constexpr std::string_view kDMSDevice = "/v1/k3kdev/";  // POST
inline std::string DMSDevicePath(std::string_view guid, std::string_view rest) {  // POST, GET /v1/device/{guid}/...
  return "/v1/device/" + std::string(guid) + "/" + std::string(rest);
}
inline std::string ManifestV3(std::string_view device_id) {  // GET
  return "/api/v3/devices/" + std::string(device_id) + "/manifest";
}
inline std::string ManifestV2(std::string_view device_id) {  // GET
  return "/api/v2/manifest/" + std::string(device_id);
}
inline constexpr std::string_view kHealthStatus = "/api/v1/health-status";  // POST

// WebSocket tunnels.
inline std::string CloudTunnel(std::string_view guid) { return "/api/v3/vexo/" + std::string(guid); }  // access token
inline std::string DiagnosticsTunnel(std::string_view device_id) {  // registry token
  return "/api/v3/diagnostics/" + std::string(device_id);
}
inline std::string ProxyTunnel(std::string_view uuid) {  // registry token
  return "/api/v3/diagnostics/proxy/tunnel/" + std::string(uuid);
}
inline constexpr std::string_view kRemoteAccessTunnel = "/ws";

}  // namespace vexo::endpoints
