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
    const RegistryOptions& opts, std::function<std::string()> deviceID) {
  auto url = http::URL::Parse(opts.GlobalRegistrationURL);
  if (!url) return errors::Fail(Errorf("could not parse GLOBAL_REGISTRATION_URL as URL. got: %w", url.error()));
  auto keys = persistent_identity::CreateKeyHandler(RegistrationDirectory(opts.FlashLocation), opts.PrivateKeyFilename,
                                                    opts.CertificateDomain);
  if (!keys) return errors::Fail(Errorf("error creating Keyhandler: %v", keys.error()));
  requester::CloudRequesterOptions ro;
  ro.url = *url;
  ro.timeout = std::chrono::seconds(60);
  ro.keys = *keys;
  ro.device_id = std::move(deviceID);
  ro.enable_https_support = opts.EnableHTTPSSupport;
  return std::make_shared<requester::CloudRequester>(std::move(ro));
}

}  // namespace vexo::onboarding
