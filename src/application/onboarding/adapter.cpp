/*
 * Connects the interfaces of the start-up sequence to the concrete coordinator and cloud device
 * service. Parts keeps the settings, builds a new coordinator for each onboarding request and
 * hands it out behind a wrapper; a second wrapper sends posts to the plain device client and
 * channel reads to a cached one. The wrappers share ownership of what they wrap, so it lives at
 * least as long as they do.
 */
#include "src/application/onboarding/adapter.h"

#include "lib/platform/files/files.h"
#include "src/infrastructure/dms/cached_client.h"
#include "src/infrastructure/dms/dms.h"
#include "src/infrastructure/utils/cloud_urls.h"
#include "src/interface/claims/claims.h"
#include "src/interface/identity/identity.h"

namespace vexo::onboarding {

namespace {

class CoordinatorAdapter : public lifecycle::Onboarding {
 public:
  explicit CoordinatorAdapter(std::shared_ptr<Coordinator> c) : c_(std::move(c)) {}
  lifecycle::OnboardingState Status() override {
    // The state is converted by number, so both enums must give the same state the same value, for
    // example 2 for Claimed. Reordering one of them alone would still compile and report wrong
    // states.
    return static_cast<lifecycle::OnboardingState>(static_cast<int>(c_->Status()));
  }
  Result<void> Register(const Context& ctx) override { return c_->Register(ctx); }
  // Matches the one shared conflict error, so the result of Register must arrive here as it was
  // returned, not wrapped in another error.
  bool IsRegistrationConflict(const Error& err) override { return err == ErrRegistrationConflict(); }
  Result<claims::Claims> CheckClaim(const Context& ctx) override { return c_->CheckClaim(ctx); }
  Result<config::CloudUrls> FetchCloudUrls(const Context& ctx) override { return c_->FetchCloudUrls(ctx); }
  Result<std::shared_ptr<identity::Auth>> CreateAuth(const std::string& deviceProxyURL,
                                                     const claims::Claims& cl) override {
    // Passes the key handler that Register uses as well, so the certificate belongs to the key the
    // device registered with.
    return c_->CreateAuth(c_->DeviceKeyHandler, deviceProxyURL, cl);
  }
  std::shared_ptr<claims::Gatherer> ClaimCheck() override { return c_->ClaimCheck; }
  std::shared_ptr<identity::KeyHandler> DeviceKeyHandler() override { return c_->DeviceKeyHandler; }

 private:
  std::shared_ptr<Coordinator> c_;
};

class DMSAdapter : public lifecycle::DMS {
 public:
  DMSAdapter(std::shared_ptr<dms::DMS> d, std::shared_ptr<dms::CachedClient> cached)
      : d_(std::move(d)), cached_(std::move(cached)) {}
  Result<void> PostDeviceWithRetry(const Context& ctx, const utils::RetryConfig& rc) override {
    return d_->PostDeviceWithRetry(ctx, rc);
  }
  Result<void> PostCapabilitiesWithRetry(const Context& ctx, const capabilities::DeviceCapabilityRequest& doc,
                                         const utils::RetryConfig& rc) override {
    return d_->PostCapabilitiesWithRetry(ctx, doc, rc);
  }
  Result<dms::K3KChannels> GetChannels(const Context& ctx, const utils::RetryConfig& rc) override {
    return cached_->GetChannels(ctx, rc);
  }

 private:
  std::shared_ptr<dms::DMS> d_;
  std::shared_ptr<dms::CachedClient> cached_;
};

}  // namespace

Result<std::shared_ptr<lifecycle::Onboarding>> Parts::CreateOnboarding(
    std::shared_ptr<const lifecycle::DeviceIdentity> identity) {
  // The stored options are const and serve later calls and NewDMS too, so each coordinator gets a
  // copy in which only the device id source differs.
  Coordinator::Options o = o_;
  o.DeviceID = lifecycle::DeviceIDOf(identity);
  auto created = onboarding::CreateOnboarding(std::move(o));
  if (!created) return errors::Fail(created.error());
  return std::shared_ptr<lifecycle::Onboarding>(std::make_shared<CoordinatorAdapter>(*created));
}

Result<void> Parts::SaveCloudUrls(const config::CloudUrls& urls) { return utils::SaveCloudUrls(urls); }

Result<config::CloudUrls> Parts::ReadCloudUrls() { return utils::ReadCloudUrls(); }

std::shared_ptr<lifecycle::DMS> Parts::NewDMS(const std::string& gatewayURL, std::shared_ptr<claims::Gatherer> claims,
                                              std::shared_ptr<identity::JWTProvider> tokens) {
  // The cached client is built over this same client, so posts and channel reads share one gateway
  // address, claim source and token provider.
  std::shared_ptr<dms::DMS> d = dms::NewDMS(gatewayURL, std::move(claims), std::move(tokens));
  return std::make_shared<DMSAdapter>(
      d, dms::NewCachedClient(d, files::JoinPath(o_.registry.FlashLocation, "channels.json")));
}

// Reports success once the job is handed over; how a refresh turns out is not seen here. The job
// is bound to the context passed in, which is why Stop has nothing to do.
Result<void> CertificateRefresh::Start(const lifecycle::Online& o) {
  o.auth->MangerCertificate(o.ctx);
  return errors::Ok();
}

}  // namespace vexo::onboarding
