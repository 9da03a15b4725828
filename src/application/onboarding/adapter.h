// Onboarding as start-up sees it: registration, claim, cloud addresses and the
// cloud's device service (the DMS with its channel cache), and the refresh of
// the device's certificate once online.
#pragma once

#include <memory>
#include <string>

#include "src/application/lifecycle/service.h"
#include "src/application/onboarding/coordinator.h"

namespace vexo::onboarding {

class Parts : public lifecycle::OnboardingGroup {
 public:
  explicit Parts(Coordinator::Options o) : o_(std::move(o)) {}
  Result<std::shared_ptr<lifecycle::Onboarding>> CreateOnboarding(
      std::shared_ptr<const lifecycle::DeviceIdentity> identity) override;
  Result<void> SaveCloudUrls(const config::CloudUrls& urls) override;
  Result<config::CloudUrls> ReadCloudUrls() override;
  // The channel cache is the file "channels.json" on the flash.
  std::shared_ptr<lifecycle::DMS> NewDMS(const std::string& gatewayURL, std::shared_ptr<claims::Gatherer> claims,
                                         std::shared_ptr<identity::JWTProvider> tokens) override;

 private:
  const Coordinator::Options o_;
};

// The certificate refresh: a paced job of the certificate handler, bound to the
// application context.
class CertificateRefresh : public lifecycle::OnlineService {
 public:
  std::string Name() const override { return "certificate refresh"; }
  Result<void> Start(const lifecycle::Online& o) override;
  Result<void> Stop(const Context&) override { return errors::Ok(); }
};

}  // namespace vexo::onboarding
