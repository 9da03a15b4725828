// The onboarding coordinator: the steps the device takes with the global registry
// before it has a certificate (register, check the claim, fetch the cloud
// addresses), and the onboarding state read from the registration directory.
// The start-up sequence decides when each step runs and how failures are retried.
//
// Made once at start-up and used by the start-up task; other tasks only read the
// exported fields and call the key handler and GetLocal.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/application/onboarding/global_registry.h"
#include "src/infrastructure/config/config.h"
#include "src/infrastructure/persistent/auth/provider.h"
#include "src/infrastructure/persistent/identity/hardware.h"
#include "src/interface/claims/claims.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/interface/identity/device_id_source.h"
#include "src/interface/identity/identity.h"

namespace vexo::onboarding {

// The onboarding state. The coordinator never reports Online.
enum class State : int { Unknown = 0, Registered = 1, Claimed = 2, Online = 3 };
// "unknown", "registered", "claimed", "online"; any other value "error".
std::string ToString(State s);

// The one error value of a registration conflict, compared by identity.
const errors::Error& ErrRegistrationConflict();

// Time allowed for one registration attempt.
inline constexpr std::chrono::seconds kRegisterTimeout{20};

class Coordinator {
 public:
  struct Options {
    // The network interfaces for the hardware address; the system's when empty.
    persistent_identity::InterfaceLister interfaces;
    // The registration directory and the registry.
    RegistryOptions registry;
    std::string certFilename;    // CERT_FILENAME, in the registration directory
    std::string claimsFilename;  // CLAIMS_FILENAME, in the registration directory
    // The device id of the registry's tokens: the identity's, which the
    // registration and the claim update; empty when absent.
    identity::DeviceIDSource DeviceID;

    // The settings' files and registry, with the system's interfaces.
    static Options FromConfig(const config::Config& cfg);
  };

  Coordinator(std::shared_ptr<identity::Registration> registration,
              std::shared_ptr<identity::KeyHandler> deviceKeyHandler, std::shared_ptr<claims::Gatherer> claimCheck,
              std::shared_ptr<devicerequester::Requester> globalRegistrator, Options opts = {});

  // Unknown without a registered id, Registered without a claimed local record,
  // else Claimed.
  State Status();
  // One registration attempt; ErrRegistrationConflict() when the registry reports
  // a conflict.
  errors::Result<void> Register(const Context& ctx);
  // Asks the registry for the claim and stores the record with the registered id;
  // DeviceNotClaimedError while not claimed.
  errors::Result<claims::Claims> CheckClaim(const Context& ctx);
  // The cloud addresses, asked with a token for the identity's device id
  // (Options::DeviceID).
  errors::Result<config::CloudUrls> FetchCloudUrls(const Context& ctx);
  // A new global-registry requester.
  errors::Result<std::shared_ptr<devicerequester::Requester>> GlobalRegistrationRequest();
  // The certificate handler of the claimed device: the file CERT_FILENAME in the
  // registration directory, requested and renewed at deviceProxy (an https
  // address) with keyHandler's key for the claim record c.
  errors::Result<std::shared_ptr<identity::Auth>> CreateAuth(std::shared_ptr<identity::KeyHandler> keyHandler,
                                                             const std::string& deviceProxy, const claims::Claims& c);

  // Read directly by the status page, the CSR route, the diagnostics tunnels, the
  // orchestrator and the cloud event checker.
  const std::shared_ptr<identity::KeyHandler> DeviceKeyHandler;
  const std::shared_ptr<claims::Gatherer> ClaimCheck;

 private:
  std::shared_ptr<identity::Registration> registration_;
  std::shared_ptr<devicerequester::Requester> globalRegistrator_;
  Options opts_;
  // Shared by the token providers of every certificate handler made here: each
  // onboarding pass makes a new one, and the pause after unreadable token
  // answers must outlast it.
  const std::shared_ptr<auth::AnswerPause> tokenPause_ = std::make_shared<auth::AnswerPause>();
};

// Removes the temporary files that writes interrupted by a crash left in the
// agent's state folders (the flash location three levels down and ./localdata),
// logging each path. CreateOnboarding does it first.
void RemoveLeftoverTemporaries(const std::string& flashLocation);
// The coordinator over the registration directory under opts.registry's flash
// location.
errors::Result<std::shared_ptr<Coordinator>> CreateOnboarding(Coordinator::Options opts);

}  // namespace vexo::onboarding
