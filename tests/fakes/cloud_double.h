// A stand-in for the cloud on loopback: one HTTPS server (certificate from a test
// CA made at start) answering the global registry, device proxy and API gateway
// paths with scripted answers, and logging every request. Client certificates are
// asked for (not required) and their common name lands in the log.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"
#include "lib/platform/http/router.h"
#include "tests/fakes/double_server.h"
#include "tests/fakes/scripted.h"
#include "tests/fakes/test_pki.h"

namespace vexo::fakes {

// Endpoint paths of the cloud services, as route templates.
namespace cloud_paths {
inline constexpr const char* kRegister = "/v2/device/global/register";
inline constexpr const char* kClaimCheck = "/v1/device/global/status/{device_id}/claim";
inline constexpr const char* kCloudConfig = "/v1/device/config";
inline constexpr const char* kSecrets = "/v1/device/global/{device_id}/secrets";
inline constexpr const char* kPassphrase = "/v1/device/global/{device_id}/passphrase";
inline constexpr const char* kIdentity = "/v3/proxy/v2/device/identities/{guid}";
inline constexpr const char* kAccessToken = "/v3/proxy/v2/device/identities/{guid}/jwt";
inline constexpr const char* kDmsDevice = "/v1/k3kdev/";
inline constexpr const char* kDeviceApi = "/v1/device/{guid}/{rest:.+}";
inline constexpr const char* kManifestV3 = "/api/v3/devices/{device_id}/manifest";
inline constexpr const char* kManifestV2 = "/api/v2/manifest/{device_id}";
}  // namespace cloud_paths

class CloudDouble {
 public:
  struct Options {
    std::string addr = "127.0.0.1:0";
    // Where the CA and server files go; a fresh temporary directory when empty.
    std::string pki_dir;
    // Names the server certificate is valid for.
    std::vector<std::string> hosts = {"localhost", "127.0.0.1", "::1"};
    bool require_client_cert = false;
  };

  CloudDouble();
  explicit CloudDouble(Options opts);
  ~CloudDouble();

  // Makes the test CA and certificates, then starts listening.
  errors::Result<void> Start();
  void Stop();
  std::string Addr() const;  // "127.0.0.1:41234"
  std::string URL() const;   // "https://127.0.0.1:41234"
  // The CA certificate (PEM) that clients must trust.
  std::string CAFile() const;
  std::shared_ptr<TestPKI> PKI() const { return pki_; }

  // Scripted answers by method and route template (see cloud_paths); a later
  // registration of the same path wins. Unscripted paths answer 404
  // {"error":"not found"}.
  void On(const std::string& method, const std::string& path, Answer answer);
  void On(const std::string& method, const std::string& path, http::Handler handler);
  // The route hook: handlers that other test helpers mount (tried before the
  // scripted routes, in mounting order; first puts the handler before those
  // mounted so far, as a test's answer over a double's own route). Requests
  // they take are logged too.
  void Mount(const std::string& method, const std::string& path, http::Handler handler, bool first = false);
  void ClearRoutes();

  RequestLog& Log() { return log_; }

 private:
  struct Route {
    std::string method;
    http::Handler handler;
    http::Router matcher;
  };
  void Serve(http::ResponseWriter& w, http::Request& req);

  Options opts_;
  std::shared_ptr<TestPKI> pki_;
  DoubleServer server_;
  RequestLog log_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Route>> mounted_;
  std::vector<std::shared_ptr<Route>> routes_;
};

}  // namespace vexo::fakes
