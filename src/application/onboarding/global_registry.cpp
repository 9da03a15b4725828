#include "src/application/onboarding/global_registry.h"

#include <chrono>

#include "lib/httplib/cloudvalue/cloudvalue.h"
#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "src/infrastructure/config/config.h"
#include "src/infrastructure/persistent/identity/key_handler.h"

namespace vexo::onboarding {

std::string RegistrationDirectory() { return files::CleanPath(config::Get().FlashLocation + "/registration"); }

errors::Result<std::shared_ptr<requester::Requester>> GlobalRegistrationRequest() {
  const config::Config& cfg = config::Get();
  auto url = http::URL::Parse(cfg.GlobalRegistrationURL);
  if (!url) return errors::Fail(Errorf("could not parse GLOBAL_REGISTRATION_URL as URL. got: %w", url.error()));
  auto keys = persistent_identity::CreateKeyHandler(RegistrationDirectory(), cfg.PrivateKeyFilename);
  if (!keys) return errors::Fail(Errorf("error creating Keyhandler: %v", keys.error()));
  config::BackendConfig backend;
  backend.URL = *url;
  backend.Timeout = std::chrono::seconds(60);
  backend.KeyHandler = *keys;
  auto req = requester::NewRequester(std::move(backend));
  if (!req) return errors::Fail(Errorf("could not create global registry requester: %v", req.error()));
  (*req)->SetMaxAnswerBytes(cloudvalue::kMaxJSONAnswerBytes);
  return *req;
}

}  // namespace vexo::onboarding
