#include "src/application/onboarding/global_registry.h"

#include <chrono>

#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "src/infrastructure/config/config.h"
#include "src/infrastructure/persistent/identity/key_handler.h"
#include "src/infrastructure/requester/cloud_requester.h"

namespace vexo::onboarding {

RegistryOptions RegistryOptions::FromConfig(const config::Config& cfg) {
  return {cfg.FlashLocation, cfg.GlobalRegistrationURL, cfg.PrivateKeyFilename, cfg.CertificateDomain,
          cfg.EnableHTTPSSupport};
}

std::string RegistrationDirectory(const std::string& flashLocation) {
  return files::CleanPath(flashLocation + "/registration");
}

errors::Result<std::shared_ptr<devicerequester::Requester>> GlobalRegistrationRequest(
    const RegistryOptions& opts, identity::DeviceIDSource deviceID) {
  auto url = http::URL::Parse(opts.GlobalRegistrationURL);
  if (!url) return errors::Fail(Errorf("could not parse GLOBAL_REGISTRATION_URL as URL. got: %w", url.error()));
  auto keys = persistent_identity::CreateKeyHandler(RegistrationDirectory(opts.FlashLocation), opts.PrivateKeyFilename,
                                                    opts.CertificateDomain);
  if (!keys) return errors::Fail(Errorf("error creating Keyhandler: %v", keys.error()));
  config::BackendConfig backend;
  backend.URL = *url;
  backend.Timeout = std::chrono::seconds(60);
  backend.KeyHandler = *keys;
  backend.DeviceID = std::move(deviceID);
  backend.EnableHTTPSSupport = opts.EnableHTTPSSupport;
  auto req = requester::NewCloudRequester(std::move(backend));
  if (!req) return errors::Fail(Errorf("could not create global registry requester: %v", req.error()));
  return std::shared_ptr<devicerequester::Requester>(*req);
}

}  // namespace vexo::onboarding
