// The requester of every call to the cloud's global registry, over the cloud
// client: the registry's base address, a 60-second time-out, and a bearer JWT
// signed with the device key on every request (subject: the device id that
// deviceID gives at that request, the one of the identity start-up carries).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/platform/errors/error.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/interface/identity/device_id_source.h"

namespace vexo::config {
struct Config;
}

namespace vexo::onboarding {

// Where the registration lives and how the registry is reached.
struct RegistryOptions {
  std::string FlashLocation;          // FLASH_LOCATION: the registration directory lies below it
  std::string GlobalRegistrationURL;  // "https://" + K3K_DEVICE_REGISTRATION_HOST
  std::string PrivateKeyFilename;     // PRIVATE_KEY_FILENAME, in the registration directory
  std::string CertificateDomain;      // CERTIFICATE_DOMAIN, the end of the device's certificate name
  bool EnableHTTPSSupport = false;    // ENABLE_HTTPS_SUPPORT: the requester's transport

  static RegistryOptions FromConfig(const config::Config& cfg);
};

// The registration directory: the flash location joined with "registration".
std::string RegistrationDirectory(const std::string& flashLocation);

// A new global-registry requester, with its own key handler over the
// registration directory and the private key file; deviceID gives its tokens'
// subject (empty when absent).
errors::Result<std::shared_ptr<devicerequester::Requester>> GlobalRegistrationRequest(
    const RegistryOptions& opts, identity::DeviceIDSource deviceID);

}  // namespace vexo::onboarding
