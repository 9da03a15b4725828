// New and kept passwords from the cloud's secrets service at the global registry.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "src/infrastructure/identitymanager/secrets_manager.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/interface/identity/device_id_source.h"
#include "src/logger/logger.h"

namespace vexo::identitymanager {

class CloudSecretsGenerator : public SecretsGenerator {
 public:
  // grRequester: the global-registry requester (bearer token signed with the
  // device key); deviceID: where the device id is read, empty while the device has none;
  // defaultPassword: the initial password, handed out while there is no id.
  CloudSecretsGenerator(std::shared_ptr<devicerequester::Requester> grRequester,
                        identity::DeviceIDSource deviceID, std::string defaultPassword,
                        logger::LoggerPtr log = nullptr);

  // POST v1/device/global/{id}/secrets?user=<user>. Without a device id nothing is
  // sent and the initial password comes back, marked Default.
  errors::Result<GeneratedSecrets> GenerateSecrets(const Context& ctx, const std::string& user) override;
  // GET v1/device/global/{id}/secrets?user=<user>.
  errors::Result<UserIdentitySecrets> ReadSecrets(const Context& ctx, const std::string& user) override;

  std::shared_ptr<devicerequester::Requester> GrRequester;
  identity::DeviceIDSource DeviceID;

 private:
  errors::Result<UserIdentitySecrets> call(const Context& ctx, std::string_view method, const std::string& id,
                                           const std::string& user, int* status);
  std::string defaultPassword_;
  logger::LoggerPtr log_;
};

}  // namespace vexo::identitymanager
