#include "src/application/orchestration/adapter.h"

#include "src/application/orchestration/manifest_manager.h"
#include "src/infrastructure/config/config.h"
#include "src/interface/claims/claims.h"
#include "src/logger/logger.h"

namespace vexo::orchestration {

Result<void> Orchestration::Start(const lifecycle::Online& o) {
  logger::Info("starting orchestrator");
  auto pm = acap::NewPackageManager(o.camera, packageSettings_);
  lifecycle::Spawn spawn = o.spawn;
  auto orch = NewOrchestrator(
      o.onboarding->ClaimCheck(),
      NewManifestManager(o.urls->ApiGatewayURL(), o.tokens, *o.claims, o.channelIDs, settings_.FlashLocation),
      o.jobBroker, pm, settings_, [spawn](std::function<void()> fn) { spawn("orchestrator", std::move(fn)); });
  std::lock_guard l(mu_);
  packages_ = std::move(pm);
  orchestrator_ = std::move(orch);
  return errors::Ok();
}

std::shared_ptr<Orchestrator> Orchestration::Get() {
  std::lock_guard l(mu_);
  return orchestrator_;
}

std::shared_ptr<acap::PackageManager> Orchestration::Packages() {
  std::lock_guard l(mu_);
  return packages_;
}

Result<void> Loop::Start(const lifecycle::Online& o) {
  if (auto orch = orch_->Get()) orch->Run(o.ctx);
  return errors::Ok();
}

}  // namespace vexo::orchestration
