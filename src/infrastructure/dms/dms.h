// The client of the cloud's device-management service (DMS) under the API
// gateway: announces the claimed device, publishes its capability document and
// reads its channel map. Every call carries an access token of the token provider.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/httplib/network/executor.h"
#include "lib/platform/http/client.h"
#include "src/infrastructure/dms/channels.h"
#include "src/infrastructure/utils/retry.h"
#include "src/interface/capabilities/capabilities.h"
#include "src/interface/claims/claims.h"
#include "src/interface/identity/identity.h"

namespace vexo::dms {

// The device announcement, built from the claim record.
struct Request {
  std::string ParentID;    // "parent_id": the device id
  std::string Name;        // "name"
  std::string OrgID;       // "org_id"
  std::string LocationID;  // "location_id"
  std::string UserID;      // "user": always empty
  std::string MACAddress;  // "mac_address"
  claims::Time ClaimedAt;  // "claimed_at": the claim record's "created_at"
};
Request RequestFromClaims(const claims::Claims& c);
nlohmann::ordered_json ToJSON(const Request& r);

class Client {
 public:
  virtual ~Client() = default;
  virtual errors::Result<K3KChannels> GetChannels(const context::Context& ctx, const utils::RetryConfig& cfg) = 0;
  virtual errors::Result<void> PostCapabilitiesWithRetry(const context::Context& ctx,
                                                         const capabilities::DeviceCapabilityRequest& doc,
                                                         const utils::RetryConfig& cfg) = 0;
  // A 409 answer counts as success: the DMS knows the device already.
  virtual errors::Result<void> PostDevice(const context::Context& ctx) = 0;
  virtual errors::Result<void> PostDeviceWithRetry(const context::Context& ctx, const utils::RetryConfig& cfg) = 0;
};

struct DMSOptions {
  // Transport settings of the DMS's clients (tests add their CA here).
  http::TransportOptions transport;
};

// Safe for concurrent calls: it keeps no state of its own that changes.
class DMS : public Client {
 public:
  DMS(std::string url, std::shared_ptr<claims::Gatherer> claims, std::shared_ptr<identity::JWTProvider> tokenProvider,
      DMSOptions opts);

  errors::Result<K3KChannels> GetChannels(const context::Context& ctx, const utils::RetryConfig& cfg) override;
  errors::Result<void> PostCapabilitiesWithRetry(const context::Context& ctx,
                                                 const capabilities::DeviceCapabilityRequest& doc,
                                                 const utils::RetryConfig& cfg) override;
  errors::Result<void> PostDevice(const context::Context& ctx) override;
  errors::Result<void> PostDeviceWithRetry(const context::Context& ctx, const utils::RetryConfig& cfg) override;

  const std::string URL;  // "https://<gateway_api>", no trailing "/"
  const std::shared_ptr<claims::Gatherer> Claims;
  const std::shared_ptr<identity::JWTProvider> TokenProvider;

 private:
  struct ClaimsAndToken {
    claims::Claims claims;
    std::string token;
  };
  errors::Result<ClaimsAndToken> getLocalClaimsAndJWT(const context::Context& ctx);

  // Every DMS call's executor: no client time-out (each call has its own
  // deadline), and a fresh connection for every request.
  std::shared_ptr<network::Executor> executor_;
};

std::shared_ptr<DMS> NewDMS(std::string url, std::shared_ptr<claims::Gatherer> claims,
                            std::shared_ptr<identity::JWTProvider> tokenProvider, DMSOptions opts = {});

}  // namespace vexo::dms
