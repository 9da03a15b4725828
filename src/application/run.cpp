// Start-up: the onboarding loop and the steps after it, up to "device is online".
// Everything here runs on the main task; what it starts runs in tasks of the
// application's supervisor, bound to the application context.
#include <chrono>

#include <nlohmann/json.hpp>

#include "lib/camlib/vapix/operations.h"
#include "lib/httplib/network/json_decode.h"
#include "lib/httplib/network/retry_after.h"
#include "lib/platform/backoff/retry.h"
#include "lib/platform/format/duration.h"
#include "lib/platform/format/format.h"
#include "src/application/application.h"
#include "src/application/events/publisher.h"
#include "src/application/signals.h"
#include "src/interface/capabilities/capabilities.h"
#include "src/interface/claims/claims.h"
#include "src/interface/identity/identity.h"
#include "src/jobmonitor/job_monitor.h"
#include "src/infrastructure/config/channel/channel.h"
#include "src/infrastructure/config/config.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/logger/logger.h"
#include "src/metrics/metrics.h"
#include "lib/platform/files/files.h"

namespace vexo::application {

namespace {

// The answer of the feature-flag and SSH APIs: the "code" and "message" of its
// "error" object and the "result" of its "data" object. A member that is absent
// or of another type reads as empty (code 0), as the camera's answers differ
// between firmware versions.
struct VapixAnswer {
  int64_t code = 0;
  std::string message;
  std::string result;
};
void from_json(const nlohmann::json& j, VapixAnswer& a) {
  if (!j.is_object()) return;
  if (auto e = j.find("error"); e != j.end() && e->is_object()) {
    if (auto it = e->find("code"); it != e->end() && it->is_number()) a.code = it->get<int64_t>();
    if (auto it = e->find("message"); it != e->end() && it->is_string()) a.message = it->get<std::string>();
  }
  if (auto d = j.find("data"); d != j.end() && d->is_object()) {
    if (auto it = d->find("result"); it != d->end() && it->is_string()) a.result = it->get<std::string>();
  }
}

// The channel list's retries at start-up: 5 retries, 1 s apart, any error, 5 s
// per attempt; a busy DMS's longer Retry-After is waited by the background
// fetch instead.
const utils::RetryConfig& channelRetryConfig() {
  static const utils::RetryConfig cfg{.MaxRetries = 5,
                                      .RetryDelay = std::chrono::seconds(1),
                                      .RetryableErrors = {"any"},
                                      .Timeout = std::chrono::seconds(5),
                                      .EndOnLongerRetryAfter = true};
  return cfg;
}

// One try of the background channel fetch: one request of 5 s. The fetch's own
// back-off is the pause between tries, so no series runs inside a try (and no
// series logs its attempts: the fetch logs each failed try once).
const utils::RetryConfig& channelTryConfig() {
  static const utils::RetryConfig cfg{.MaxRetries = 0,
                                      .RetryDelay = std::chrono::seconds(0),
                                      .RetryableErrors = {},
                                      .Timeout = std::chrono::seconds(5),
                                      .EndOnLongerRetryAfter = false};
  return cfg;
}

// The DMS refused the request itself: a 4xx other than 401 (a token to renew)
// and 429 (busy). The same request gets the same answer.
bool RefusedByStatus(const Error& failure) {
  const int status = failure.HttpStatus();
  return status >= 400 && status <= 499 && status != 401 && status != 429;
}

}  // namespace

void Application::setStartupData(const std::string& data) {
  if (auto job = jobBroker_->Job(kStartupJob)) job->SetData(data);
}

Result<void> Application::pause(std::chrono::nanoseconds d) {
  if (ctx_.WaitFor(d)) return errors::Fail(errors::Error::New("context was canceled shutting down"));
  return errors::Ok();
}

Result<void> Application::backOff(backoff::Backoff& b, const Error& failure, std::string_view line) {
  const backoff::Backoff::Duration wait = b.Next(network::LeastWait(failure));
  logger::Debug(line, {logger::Float("inSeconds", format::Seconds(wait))});
  return pause(wait);
}

Result<config::CloudUrls> Application::getCloudUrls(const Context& ctx, Onboarding& coordinator) {
  // Asked for the device of the claim, which the identity holds now.
  auto urls = coordinator.FetchCloudUrls(ctx);
  if (urls) {
    if (auto r = parts_.onboarding->SaveCloudUrls(*urls); !r) {
      logger::Error("failed to save cloud config", {logger::Err(r.error())});
    }
    return urls;
  }
  logger::Error("failed to fetch URLs from global registry", {logger::Err(urls.error())});
  logger::Debug("attempting to read configuration from flash");
  auto saved = parts_.onboarding->ReadCloudUrls();
  if (!saved) return errors::Fail(Errorf("failed to read configuration; %w", saved.error()));
  return saved;
}

Result<void> Application::allowRootSSH(const Context& ctx, RequesterPtr camera) {
  VapixAnswer answer;
  const nlohmann::ordered_json body = {{"apiVersion", "1.0"},
                                       {"method", "set"},
                                       {"params", {{"flagValues", {{"restrictRootAccess", false}}}}}};
  auto reply = camera->Request(ctx, vapix::kFeatureFlag.Method, camera->URL({std::string(vapix::kFeatureFlag.Path)}),
                               interface_options::JSON(body), devicerequester::Target::JSON(&answer));
  if (reply.Err) return errors::Fail(Errorf("failed to send vapix api feature flag request: %v", reply.Err));
  if (answer.code == 2200) {
    logger::Debug("feature flag to restrict root access does not exist, ignoring");
    return errors::Ok();
  }
  if (answer.result == "Success") return errors::Ok();
  return errors::Fail(Errorf("failed to allow root ssh access, status: %v", answer.result));
}

Result<void> Application::enableSSH(const Context& ctx, RequesterPtr camera) {
  VapixAnswer answer;
  const nlohmann::ordered_json body = {{"apiVersion", "1.0"},
                                       {"context", "enableSSH"},
                                       {"method", "setSshConfiguration"},
                                       {"params", {{"enabled", true}}}};
  auto reply = camera->Request(ctx, vapix::kSSH.Method, camera->URL({std::string(vapix::kSSH.Path)}),
                               interface_options::JSON(body),
                               devicerequester::Target::JSON(&answer));
  if (reply.Err) return errors::Fail(Errorf("failed to send vapix api request: %v", reply.Err));
  if (answer.code != 0) {
    return errors::Fail(
        Errorf("failed to enable ssh configuration got error code: %v, message: %v", answer.code, answer.message));
  }
  logger::Info("SSH enabled on device");
  return errors::Ok();
}

Result<void> Application::Run() {
  beginStartupJob();
  if (auto r = startLocalServices(); !r) return r;
  Online o;
  if (auto r = onboard(o); !r) return r;
  if (auto r = publishToCloud(o); !r) return r;
  if (auto r = secureDevice(o); !r) return r;
  if (auto r = startCloudServices(o); !r) return r;
  if (auto r = prepareStorage(); !r) return r;
  if (auto r = startOnlineServices(o); !r) return r;
  logger::Info("device is online");
  serveUntilSignal();
  return errors::Ok();
}

void Application::beginStartupJob() {
  (void)jobBroker_->AddJobOpts(kStartupJob, false);
  if (auto job = jobBroker_->Job(kStartupJob)) job->SetStatus(jobmonitor::Running);
}

// The local status server, the metrics and the lower-frequency checker, before
// onboarding.
Result<void> Application::startLocalServices() {
  const Local before = local();
  if (auto r = parts_.services->Start(Stage::Listening, before); !r) return r;
  if (auto r = metrics::Global().InitMetrics(); !r) {
    logger::Error("failed to initialize metrics", {logger::Err(r.error())});
    return r;
  }
  return parts_.services->Start(Stage::Local, before);
}

// The onboarding loop: from bare to registered, claimed, certified and posted to
// the DMS. Each pass does the step of the device's onboarding state; a step says
// whether the loop goes on. On success o holds the claims, the cloud addresses,
// the certificate handler, the access tokens and the DMS client.
Result<void> Application::onboard(Online& o) {
  if (auto r = parts_.services->Start(Stage::Onboarding, local()); !r) return r;
  OnboardingPass pass(opts_.dmsPassBackoff, opts_.backoffMax);
  for (;;) {
    logger::Debug("syncing device users");
    if (auto r = users_->SyncUsers(); !r) {
      logger::Error("error syncing device's users", {logger::Err(r.error())});
    }
    if (ctx_.Done()) return errors::Fail(errors::Error::New("application was instructed to shut down"));

    Result<Next> next;
    switch (onboarding_->Status()) {
      case OnboardingState::Unknown:
        next = registerDevice(pass);
        break;
      case OnboardingState::Registered:
        next = checkClaims(pass);
        break;
      default:
        next = setUpClaimedDevice(pass);
        break;
    }
    if (!next) return errors::Fail(next.error());
    if (*next == Next::Done) break;
  }
  handOver(pass, o);
  return errors::Ok();
}

// An unregistered device registers; a conflict (a claim still pending in the
// portal) is waited out a bounded number of times.
Result<Application::Next> Application::registerDevice(OnboardingPass& pass) {
  const config::Config& cfg = opts_.settings;
  Onboarding& onboarding = *onboarding_;
  setStartupData("Registering Device");
  logger::Info("registering device");
  auto r = onboarding.Register(ctx_);
  if (r) {
    logger::Info("device registered");
    // The registration gave the device its id.
    identity_->Registered(parts_.device->ReadDeviceID());
    return Next::Again;
  }
  if (onboarding.IsRegistrationConflict(r.error())) {
    logger::Error(
        "Error registering device: Please remove any pending claims for this device in the Velmora portal, "
        "wait 60 seconds, and then add the device back to the portal.");
    if (pass.conflicts > cfg.DeviceRegistrationMaxAttempts) {
      logger::Error("max registration attempts reached, exiting");
      return errors::Fail(r.error());
    }
    if (auto r = pause(cfg.DeviceRegistrationConflictPauseDuration); !r) return errors::Fail(r.error());
    ++pass.conflicts;
    return Next::Again;
  }
  logger::Error("failed to register device", {logger::Err(r.error())});
  return errors::Fail(Errorf("failed to register identity: %w", r.error()));
}

// A registered device waits to be claimed: the unclaimed diagnostics tunnel,
// root SSH, the initial password rotation, then one claim check (or a back-off).
Result<Application::Next> Application::checkClaims(OnboardingPass& pass) {
  const config::Config& cfg = opts_.settings;
  Onboarding& onboarding = *onboarding_;
  setStartupData("Checking Claims");
  logger::Info("checking device claims");
  if (DiagnosticsTunnels* diagnostics = parts_.services->diagnostics()) {
    diagnostics->StartUnclaimedDeviceServer(identity_->DeviceID(), onboarding.DeviceKeyHandler(),
                                            parts_.services->localServer());
  }
  if (auto r = allowRootSSH(ctx_, deviceRequester_); !r) {
    logger::Warn("failed to enable root SSH access", {logger::Err(r.error())});
  }
  if (auto r = users_->DoOnce(ctx_); !r) {
    logger::Error(
        "initial password rotation failed. Please check that the device is connected to the internet and set "
        "to the correct date and time",
        {logger::Err(r.error())});
    if (pass.rotationFailures > cfg.InitialPasswordRotationMaxAttempts) {
      return errors::Fail(Errorf("failed to perform initial password rotation: %w", r.error()));
    }
    if (auto r = pause(cfg.InitialPasswordRotationPauseDuration); !r) return errors::Fail(r.error());
    ++pass.rotationFailures;
    return Next::Again;
  }
  auto claimed = onboarding.CheckClaim(ctx_);
  if (claimed) return Next::Again;
  // An unclaimed device is asked about again at the back-off's pace; a busy
  // registry's Retry-After is the least wait.
  if (auto r = backOff(*backoff_, claimed.error(), "device will check claims status"); !r) return errors::Fail(r.error());
  return Next::Again;
}

// A claimed device: its claim record, the cloud addresses, the claimed
// diagnostics tunnel, its certificate and tokens, and the DMS post.
Result<Application::Next> Application::setUpClaimedDevice(OnboardingPass& pass) {
  Onboarding& onboarding = *onboarding_;
  setStartupData("Setting Up Device");
  logger::Info("device claimed, setting up");
  auto local = onboarding.ClaimCheck()->GetLocal();
  if (!local) return errors::Fail(local.error());
  pass.localClaims = *local;
  identity_->Claimed(pass.localClaims.ID, pass.localClaims.OrgID);

  auto fetched = getCloudUrls(ctx_, onboarding);
  if (!fetched) return errors::Fail(fetched.error());
  pass.urls = *fetched;

  metrics::Global().InitDeviceId(pass.localClaims.ID);
  if (DiagnosticsTunnels* diagnostics = parts_.services->diagnostics()) {
    diagnostics->StartClaimedDeviceServer(ctx_, pass.urls.RhpDiagnosticsURL(), pass.urls.RdaURL(), pass.localClaims.ID,
                                          onboarding.DeviceKeyHandler(), parts_.services->localServer());
  }

  auto certified = certifyDevice(pass);
  if (!certified || *certified != Next::Done) return certified;
  return postToDMS(pass);
}

// The certificate handler, the certificate (requested when there is none yet)
// and the token provider over it. Again: the request failed and was backed off.
Result<Application::Next> Application::certifyDevice(OnboardingPass& pass) {
  Onboarding& onboarding = *onboarding_;
  auto created = onboarding.CreateAuth(pass.urls.DeviceProxyURL(), pass.localClaims);
  if (!created) return errors::Fail(created.error());
  pass.auth = *created;

  if (pass.auth->Exists()) {
    logger::Info("device certificate found");
  } else {
    logger::Info("authenticating device");
    auto cert = pass.auth->RequestCertificate();
    if (!cert) {
      logger::Error("failed to request device certificate", {logger::Err(cert.error())});
      if (auto r = backOff(*backoff_, cert.error(), "device will try again"); !r) return errors::Fail(r.error());
      return Next::Again;
    }
    if (auto r = pass.auth->SaveCertificate(*cert); !r) {
      logger::Error("failed to save device certificate", {logger::Err(r.error())});
      return errors::Fail(r.error());
    }
  }

  if (LocalServer* localServer = parts_.services->localServer()) localServer->SetAuthHandle(pass.auth);

  auto provider = pass.auth->CreateJWTProvider();
  if (!provider) {
    logger::Error("failed to create JWT provider", {logger::Err(provider.error())});
    return errors::Fail(provider.error());
  }
  pass.tokens = *provider;
  return Next::Done;
}

// The DMS client, and the device's post to the DMS unless the marker says it
// was posted before. A failed post ends the pass; the next pass waits for the
// loop's own back-off (at least a busy DMS's Retry-After) rather than starting
// at once.
Result<Application::Next> Application::postToDMS(OnboardingPass& pass) {
  pass.dms = parts_.onboarding->NewDMS(pass.urls.ApiGatewayURL(), onboarding_->ClaimCheck(), pass.tokens);

  if (isDMSRegistered()) {
    logger::Debug("device already registered with DMS, skipping post", {logger::String("deviceId", pass.localClaims.ID)});
    return Next::Done;
  }
  logger::Debug("posting device to DMS", {logger::String("deviceId", pass.localClaims.ID)});
  if (auto r = pass.dms->PostDeviceWithRetry(ctx_, dmsRetryConfig()); !r) {
    logger::Error("failed to post device to DMS", {logger::Err(r.error())});
    if (auto b = backOff(pass.dmsBackoff, r.error(), "device will try again"); !b) return errors::Fail(b.error());
    return Next::Again;
  }
  pass.dmsBackoff.Reset();
  logger::Info("device posted to DMS", {logger::String("deviceId", pass.localClaims.ID)});
  if (auto r = markDMSRegistered(); !r) {
    logger::Warn("failed to write DMS marker file, will retry on restart", {logger::Err(r.error())});
  }
  return Next::Done;
}

// What the online services get from onboarding.
void Application::handOver(OnboardingPass& pass, Online& o) {
  static_cast<Local&>(o) = local();
  o.claims = std::make_shared<const claims::Claims>(std::move(pass.localClaims));
  o.urls = std::make_shared<const config::CloudUrls>(std::move(pass.urls));
  o.auth = std::move(pass.auth);
  o.tokens = std::move(pass.tokens);
  o.dms = std::move(pass.dms);
  std::shared_ptr<DMS> poster = o.dms;
  o.publisher = std::make_shared<events::CapabilitiesPublisher>(
      [poster](const Context& ctx, const capabilities::DeviceCapabilityRequest& doc, const utils::RetryConfig& rc) {
        return poster->PostCapabilitiesWithRetry(ctx, doc, rc);
      });
}

// The capability document and the channel list: the channel mapping, and the
// health job once the channels are known. published is the document as posted
// (left empty when the post failed).
Result<void> Application::publishToCloud(Online& o) {
  logger::Debug("posting device capabilities to DMS");
  capabilities::DeviceCapabilityRequest doc = capabilities_->DeviceCapabilityRequest();
  auto posted = o.publisher->Publish(ctx_, dmsRetryConfig(), [&doc]() -> Result<std::pair<capabilities::DeviceCapabilityRequest, bool>> {
    return std::pair{doc, true};
  });
  if (auto r = posted; !r) {
    logger::Error("failed to post device capabilities", {logger::Err(r.error())});
    logger::Warn("failed to post device capabilities, channels may be inconsistent until restart");
    if (!capabilitiesRefusedForGood(r.error())) retryCapabilities(o.publisher, r.error());
  } else {
    o.published = std::make_shared<const capabilities::DeviceCapabilityRequest>(std::move(doc));
  }

  // The services of the Channels stage start from a task of their own, which
  // may meet the stop. The stop cancels the application context before it
  // takes its list of the services started: this callback, run by that
  // cancel, waits for a Channels start under way, so that the list has it; a
  // start after the cancel sees the context ended and starts nothing.
  channelsStartGate_ = ctx_.OnCancel([gate = channelsStart_] { std::lock_guard l(*gate); });
  auto channels = o.dms->GetChannels(ctx_, channelRetryConfig());
  if (!channels) {
    logger::Error("failed to get channels after posting capabilities", {logger::Err(channels.error())});
    logger::Warn("channel configuration and health check will not be initialized");
    if (!channelsRefusedForGood(channels.error())) retryChannels(o, channels.error());
    return errors::Ok();
  }
  o.channels = *channels;
  useChannels(o, std::move(*channels));
  return errors::Ok();
}

// Hands a channel list to every user of it: the channel mapping of the channel
// stores, the channel ids that the manifest requests name (shared with the
// services started before, through o), and the health job, which starts over
// it.
void Application::useChannels(const Online& o, dms::K3KChannels list) {
  auto primary = list.PrimaryChannel();
  std::map<std::string, channel::ChannelConfig> mapping;
  for (const auto& [id, ch] : list.Channels) {
    const bool isPrimary = primary && *primary == id;
    logger::Debug("setting DMS channel mapping",
                  {logger::String("dms_channel_id", id), logger::String("on_device_id", ch.OnDeviceID),
                   logger::Bool("is_primary", isPrimary)});
    mapping[id] = channel::ChannelConfig{.ID = id, .OnDeviceID = ch.OnDeviceID, .IsPrimary = isPrimary};
  }
  channel::SetDMSChannelMapping(parts_.channels, mapping);
  logger::Debug("DMS channel mapping set", {logger::Int("channels", static_cast<int64_t>(mapping.size()))});
  o.channelIDs->Set(list.AllChannelIDs());
  Online withChannels = o;
  withChannels.channels = std::move(list);
  spawn("health-start", [this, withChannels] { startChannelServices(withChannels); });
}

// The Channels stage, unless the stop has begun (see publishToCloud).
void Application::startChannelServices(const Online& o) {
  std::lock_guard l(*channelsStart_);
  if (ctx_.Done()) {
    logger::Debug("not starting the channel services, the agent is stopping");
    return;
  }
  (void)parts_.services->Start(Stage::Channels, o);
}

// A start-up channel list that could not be read (a busy or unreachable DMS) is
// fetched again in the background, one request a try, a doubling back-off
// apart (at least a busy DMS's Retry-After), until it is read or the DMS
// refuses it for good; every user of the list gets it then. A failed try is one
// warning: the fetch goes on.
void Application::retryChannels(const Online& o, const Error& failure) {
  channelsRetry_ = backoff::RetryInBackground(
      runtime_, nullptr, ctx_,
      {.name = "channels-retry",
       .waits = {.initial = opts_.dmsPassBackoff, .cap = opts_.backoffMax},
       .leastWait = &network::LeastWait,
       .givesUp = &Application::channelsRefusedForGood,
       .failedLine = "failed to get channels",
       .failedLevel = logger::Level::Warn},
      failure, [this, o](const Context& ctx) -> Result<void> {
        auto channels = o.dms->GetChannels(ctx, channelTryConfig());
        if (!channels) return errors::Fail(channels.error());
        useChannels(o, std::move(*channels));
        logger::Info("channels read from DMS after an earlier failure");
        return errors::Ok();
      });
}

// The DMS refused the channel list itself (a 4xx other than 401 and 429), or
// answered with what is no channel list (a body that is not JSON, a value of
// the wrong type): asking again gets the same answer, so neither start-up nor
// the background fetch asks again; the next start does. Logged here, once.
bool Application::channelsRefusedForGood(const Error& failure) {
  if (!RefusedByStatus(failure) && !dms::IsUndecodableChannelAnswer(failure)) return false;
  logger::Error("the DMS refused the channel list, not asking for it again until the next start",
                {logger::Int("status", failure.HttpStatus()), logger::Err(failure)});
  return true;
}

// The DMS refused the document itself (a 4xx other than 401 and 429): posting
// the same document again gets the same answer, so the retry ends there and the
// next change of the capabilities (posted by the capability services) is the
// next try. Logged here, once.
bool Application::capabilitiesRefusedForGood(const Error& failure) {
  if (!RefusedByStatus(failure)) return false;
  logger::Error("the DMS refused the device capabilities, not posting them again until they change",
                {logger::Int("status", failure.HttpStatus()), logger::Err(failure)});
  return true;
}

// A start-up capability post that failed (a cloud out of reach, a clock far
// off) is tried again in the background, a doubling back-off apart (at least a
// busy DMS's Retry-After), until the cloud has the document or refuses it; each
// failed try is an error line.
void Application::retryCapabilities(std::shared_ptr<events::CapabilitiesPublisher> publisher, const Error& failure) {
  capabilitiesRetry_ = backoff::RetryInBackground(
      runtime_, nullptr, ctx_,
      {.name = "capabilities-retry",
       .waits = {.initial = opts_.dmsPassBackoff, .cap = opts_.backoffMax},
       .leastWait = &network::LeastWait,
       .givesUp = &Application::capabilitiesRefusedForGood,
       .failedLine = "failed to post device capabilities",
       .failedLevel = logger::Level::Error},
      failure, [this, publisher](const Context& ctx) -> Result<void> {
        logger::Debug("posting device capabilities to DMS");
        capabilities::DeviceCapabilityRequest doc = capabilities_->DeviceCapabilityRequest();
        auto posted = publisher->Publish(ctx, dmsRetryConfig(), [&doc]() -> Result<std::pair<capabilities::DeviceCapabilityRequest, bool>> {
          return std::pair{doc, true};
        });
        if (!posted) return errors::Fail(posted.error());
        logger::Info("device capabilities posted to DMS after an earlier failure");
        return errors::Ok();
      });
}

// The passphrase backup, the certificate refresh, SSH and the critical files.
Result<void> Application::secureDevice(Online& o) {
  // Through the card, which from here on backs up the passphrase of each card
  // it sets up itself; one set up before is sent here.
  if (SDCard* card = parts_.services->card()) {
    if (auto r = card->BackUpPassphrase(ctx_); !r) {
      return errors::Fail(Errorf("failed to register encryption passphrase: %w", r.error()));
    }
  }
  if (auto r = parts_.services->Start(Stage::Secure, o); !r) return r;
  if (auto r = enableSSH(ctx_, deviceRequester_); !r) {
    logger::Error("failed to enable SSH", {logger::Err(r.error())});
    return r;
  }
  if (auto r = storage_->VerifyCriticalFiles(); !r) {
    return errors::Fail(Errorf("failed to validate status of critical files: %v", r.error()));
  }
  return errors::Ok();
}

// The orchestrator and the cloud tunnel that serves its routes.
Result<void> Application::startCloudServices(Online& o) { return parts_.services->Start(Stage::Cloud, o); }

// Waits for the SD card, then logs to it.
Result<void> Application::prepareStorage() {
  setStartupData("Preparing Storage");
  if (auto r = storage_->WaitForDiskReady(ctx_); !r) {
    fatalExit("failed to wait for disk to become encrypted", r.error());
    return r;
  }
  if (auto r = storage_->EnableFileLogging(); !r) {
    logger::Warn("failed to enable file logging", {logger::Err(r.error())});
  }
  setStartupData("Ready");
  return errors::Ok();
}

// The long-lived services of an online device, in order; the two event services'
// failures end start-up.
Result<void> Application::startOnlineServices(Online& o) { return parts_.services->Start(Stage::Online, o); }

// Waits for the first shutdown signal, then shuts down in order.
void Application::serveUntilSignal() {
  // The receiver is in place before the line says so: a signal sent by someone
  // who waited for the line always starts Shutdown.
  if (opts_.waitForShutdownSignal) {
    logger::Debug("listening on shutdown signals");
    opts_.waitForShutdownSignal();
  } else {
    ShutdownSignal& signals = shutdownSignal();
    logger::Debug("listening on shutdown signals");
    signals.Wait();
  }
  // The stop's time counts from the signal's arrival (the test's wait has no
  // signal: from its return).
  const auto began = opts_.waitForShutdownSignal ? std::chrono::steady_clock::now()
                                                 : ShutdownSignalTime().value_or(std::chrono::steady_clock::now());
  // Before anything else: from here a stop that does not end in time ends the
  // process with its failure.
  tellStop(StopStep::LocalServer);

  setStartupData("Shutting down");
  logger::Info("server shutting down");
  Shutdown(began);
  logger::Info("server shutdown complete");
}

}  // namespace vexo::application
