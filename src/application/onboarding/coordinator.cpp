/*
 * Carries out the device's steps with the global registry and derives the onboarding state from
 * what they leave behind. CreateOnboarding clears interrupted writes, then builds the key handler,
 * one registry requester, the registration and the claim gatherer, and joins them in a
 * coordinator. Register needs the device's key and hardware identity; CheckClaim needs the id that
 * registration yields and stores the claim that Status looks for. CreateAuth then takes the claim
 * record and the device proxy address to make the certificate handler. Failures are returned to
 * the caller, and nothing here retries.
 */
#include "src/application/onboarding/coordinator.h"

#include <nlohmann/json.hpp>

#include "lib/httplib/network/json_decode.h"
#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "src/application/onboarding/global_registry.h"
#include "src/infrastructure/endpoints/endpoints.h"
#include "src/infrastructure/persistent/auth/auth.h"
#include "src/infrastructure/persistent/claims/gatherer.h"
#include "src/infrastructure/persistent/identity/key_handler.h"
#include "src/infrastructure/persistent/registration/registration.h"
#include "src/infrastructure/utils/cloud_urls.h"
#include "src/logger/logger.h"

namespace vexo::onboarding {

// There is no default case, so a compiler can warn when a new state has no name. A number outside
// the enum leaves the switch and gives "error".
std::string ToString(State s) {
  switch (s) {
    case State::Unknown: return "unknown";
    case State::Registered: return "registered";
    case State::Claimed: return "claimed";
    case State::Online: return "online";
  }
  return "error";
}

// The static is built once, on first use, and returned by reference, so every caller compares with
// the same error.
const errors::Error& ErrRegistrationConflict() {
  static const errors::Error err = errors::Error::New("conflict with device registration");
  return err;
}

// Leaves interfaces and DeviceID unset; the device id source has to be filled in by the caller
// before the coordinator is built.
Coordinator::Options Coordinator::Options::FromConfig(const config::Config& cfg) {
  Options o;
  o.registry = RegistryOptions::FromConfig(cfg);
  o.certFilename = cfg.CertFilename;
  o.claimsFilename = cfg.ClaimsFilename;
  return o;
}

Coordinator::Coordinator(std::shared_ptr<identity::Registration> registration,
                         std::shared_ptr<identity::KeyHandler> deviceKeyHandler,
                         std::shared_ptr<claims::Gatherer> claimCheck,
                         std::shared_ptr<devicerequester::Requester> globalRegistrator, Options opts)
    : DeviceKeyHandler(std::move(deviceKeyHandler)),
      ClaimCheck(std::move(claimCheck)),
      registration_(std::move(registration)),
      globalRegistrator_(std::move(globalRegistrator)),
      opts_(std::move(opts)) {}

State Coordinator::Status() {
  auto status = registration_->Status();
  // A status that cannot be read counts as not registered, and so does every status other than
  // StatusRegistered, a conflict included.
  if (!status || *status != identity::StatusRegistered) return State::Unknown;
  // Any failure to get the local claim leaves the state at Registered, whatever the cause, so a
  // device with an unreadable claim record looks like one still to be claimed.
  if (!ClaimCheck->GetLocal()) return State::Registered;
  return State::Claimed;
}

errors::Result<void> Coordinator::Register(const Context& parent) {
  // The time starts here, so gathering the identity and loading the key use up part of it, though
  // only the registry request receives the context. A parent that ends sooner still ends the
  // attempt.
  auto [ctx, cancel] = context::WithTimeout(parent, kRegisterTimeout);
  // Cancels on every way out, including the early failures below, so that the timeout does not
  // linger after the attempt.
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};

  auto device = persistent_identity::Gather(opts_.interfaces);
  if (!device) return errors::Fail(Errorf("failed to gather devive identity information: %w", device.error()));
  // The key has to be loaded before its public part can be encoded for the registry.
  if (auto loaded = DeviceKeyHandler->Load(); !loaded) {
    return errors::Fail(Errorf("failed to load identity key: %w", loaded.error()));
  }
  auto cert = DeviceKeyHandler->Base64PublicCert();
  if (!cert) return errors::Fail(Errorf("failed to get base64 public key: %w", cert.error()));
  auto status = registration_->Register(ctx, identity::RegistrationInformation{*cert, device->HardwareAddress,
                                                                               device->HardwareID});
  if (!status) return errors::Fail(Errorf("failed to register: %v", status.error()));
  // Returned bare, unlike the failures above, because the caller recognises a conflict by
  // comparing with this very error.
  if (*status == identity::StatusConflict) return errors::Fail(ErrRegistrationConflict());
  return {};
}

errors::Result<claims::Claims> Coordinator::CheckClaim(const Context& ctx) {
  auto id = registration_->ID();
  if (!id) return errors::Fail(Errorf("failed to get device ID error: %w", id.error()));
  // The registry is asked with a token made by the device's own key for the registered id, so the
  // claim cannot be checked before registration has given an id.
  auto token = DeviceKeyHandler->GenerateJWT(*id);
  if (!token) return errors::Fail(Errorf("failed to generate device ID JWT: %w", token.error()));
  auto record = ClaimCheck->Fetch(ctx, *id, *token);
  if (!record) {
    logger::Error("failed to get device claim error", {logger::Err(record.error())});
    // Passed on unwrapped, so that the caller can still tell an unclaimed device from a failed
    // request.
    return errors::Fail(record.error());
  }
  // Set before storing, so the local record and the returned one both carry the registered id,
  // whatever the answer held.
  record->ID = *id;
  // A confirmed claim that cannot be stored fails the whole step. Reporting success would
  // contradict Status, which goes by the local record and would still say Registered.
  if (auto stored = ClaimCheck->StoreLocal(*record); !stored) {
    logger::Warn("failed to store device claims locally", {logger::Err(stored.error())});
    return errors::Fail(stored.error());
  }
  logger::Info("device claimed");
  return record;
}

errors::Result<config::CloudUrls> Coordinator::FetchCloudUrls(const Context& ctx) {
  config::CloudUrls urls;
  // The answer is decoded straight into urls through the pointer, so urls may be used only once
  // the reply's error has been checked.
  devicerequester::Reply reply =
      globalRegistrator_->Request(ctx, "GET", globalRegistrator_->URL({std::string(endpoints::kCloudConfig)}),
                                  std::nullopt, devicerequester::Target::JSON(&urls));
  if (reply.Err) return errors::Fail(Errorf("configuration not found %w", reply.Err));
  // An answer can decode well and still hold unusable addresses, so they are checked before they
  // leave this method.
  if (auto valid = utils::CheckCloudUrls(urls); !valid) return errors::Fail(Errorf("configuration not found %w", valid.error()));
  return urls;
}

errors::Result<std::shared_ptr<devicerequester::Requester>> Coordinator::GlobalRegistrationRequest() {
  // The namespace is needed: inside the class the plain name finds this method, which hides the
  // free function.
  return onboarding::GlobalRegistrationRequest(opts_.registry, opts_.DeviceID);
}

errors::Result<std::shared_ptr<identity::Auth>> Coordinator::CreateAuth(std::shared_ptr<identity::KeyHandler> keyHandler,
                                                                        const std::string& deviceProxy,
                                                                        const claims::Claims& c) {
  const std::string path = RegistrationDirectory(opts_.registry.FlashLocation) + "/" + opts_.certFilename;
  auth::AuthOptions ao;
  ao.enable_https_support = opts_.registry.EnableHTTPSSupport;
  // Every handler made here gets the same pause object, so a new handler takes over a running
  // pause instead of starting afresh.
  ao.provider.pause = tokenPause_;
  auto a = auth::NewAuth(std::move(keyHandler), path, deviceProxy, c, std::move(ao));
  if (!a) {
    logger::Error("failed to create auth handler", {logger::Err(a.error())});
    return errors::Fail(a.error());
  }
  return std::shared_ptr<identity::Auth>(std::move(*a));
}

void RemoveLeftoverTemporaries(const std::string& flashLocation) {
  // A write killed between its write and its rename leaves its temporary file
  // for good, and some of them hold a key or a password: they go before any
  // state is read. Only the name is logged, never the content.
  std::vector<std::string> removed = files::RemoveLeftoverTemporaries(flashLocation, 3);
  // This folder is relative to the working directory, so it depends on where the process was
  // started.
  auto local = files::RemoveLeftoverTemporaries(files::CleanPath(files::JoinPath(".", "localdata")));
  removed.insert(removed.end(), local.begin(), local.end());
  for (const auto& path : removed) {
    logger::Warn("removed the temporary file of an interrupted write", {logger::String("path", path)});
  }
}

// Stops at the first part that cannot be built, so a returned coordinator has all of its parts.
// The cleanup has run by then, even when a later step fails.
errors::Result<std::shared_ptr<Coordinator>> CreateOnboarding(Coordinator::Options opts) {
  RemoveLeftoverTemporaries(opts.registry.FlashLocation);
  const std::string dir = RegistrationDirectory(opts.registry.FlashLocation);
  auto keys =
      persistent_identity::CreateKeyHandler(dir, opts.registry.PrivateKeyFilename, opts.registry.CertificateDomain);
  if (!keys) return errors::Fail(Errorf("error creating Keyhandler: %v", keys.error()));
  // One requester serves the registration, the claim gatherer and the coordinator, so all three
  // use the same registry settings and device id source.
  auto registry = GlobalRegistrationRequest(opts.registry, opts.DeviceID);
  if (!registry) return errors::Fail(registry.error());
  auto reg = std::make_shared<registration::Registration>(*registry, dir);
  auto gatherer = std::make_shared<persistent_claims::Gatherer>(*registry, dir, opts.claimsFilename);
  // The options are given away only in this last step, since the lines above still read the file
  // names and registry settings from them.
  return std::make_shared<Coordinator>(std::move(reg), *keys, std::move(gatherer), *registry, std::move(opts));
}

}  // namespace vexo::onboarding
