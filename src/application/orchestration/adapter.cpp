/*
 * Builds the package manager and the orchestrator from what the online stage provides, then hands
 * both out under a mutex. Loop::Start fetches the orchestrator from there and runs it, so
 * Orchestration::Start has to come first.
 */
#include "src/application/orchestration/adapter.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "src/application/orchestration/manifest_manager.h"
#include "src/infrastructure/config/config.h"
#include "src/interface/claims/claims.h"
#include "src/logger/logger.h"

namespace vexo::orchestration {

namespace {

// A text that failed by a render bound rests as long as the orchestrator's
// longest back-off: ORCHESTRATOR_MAX_FREQUENCY, read as the back-off reads it
// (0 or less counts as 10 s).
std::chrono::nanoseconds FailedTextPause(const OrchestratorSettings& s) {
  // The largest number of whole seconds that 64-bit nanoseconds can hold, 9,223,372,036; a larger
  // setting is cut to it, as the conversion would overflow.
  constexpr int64_t kLongest = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (s.MaxFrequencySeconds <= 0) return std::chrono::seconds(10);
  return std::chrono::seconds(std::min(s.MaxFrequencySeconds, kLongest));
}

}  // namespace

Result<void> Orchestration::Start(const lifecycle::Online& o) {
  logger::Info("starting orchestrator");
  auto pm = acap::NewPackageManager(o.camera, packageSettings_);
  // The channel IDs are passed as a function, so they are read when it is called; without a source
  // it gives an empty list.
  auto orch = NewOrchestrator(
      o.onboarding->ClaimCheck(),
      NewManifestManager(o.urls->ApiGatewayURL(), o.tokens, *o.claims,
                         [ids = o.channelIDs] { return ids ? ids->Get() : std::vector<std::string>(); },
                         settings_.FlashLocation, FailedTextPause(settings_)),
      o.jobBroker, pm, settings_);
  // Locked only after building, so callers of the getters don't wait for the construction.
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
  // Without an orchestrator no loop starts, yet the result is still Ok.
  if (auto orch = orch_->Get()) orch->Run(o.ctx);
  return errors::Ok();
}

}  // namespace vexo::orchestration
