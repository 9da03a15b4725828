// The orchestrator as services of the agent. It is built once the device is
// online, at the cloud stage and before the cloud tunnel whose routes force its
// checks (a forced check queued before the loop runs waits for it), and its
// loop starts with the online services, once storage is ready.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "src/application/lifecycle/service.h"
#include "src/application/orchestration/orchestrator.h"
#include "src/infrastructure/acap/package_manager.h"

namespace vexo::orchestration {

// Builds the orchestrator and the package manager it drives; read by the
// tunnel routes, the loop and the device checker (absent until started).
class Orchestration : public lifecycle::OnlineService {
 public:
  Orchestration(acap::Settings p, OrchestratorSettings o) : packageSettings_(std::move(p)), settings_(std::move(o)) {}
  std::string Name() const override { return "orchestrator set-up"; }
  Result<void> Start(const lifecycle::Online& o) override;
  Result<void> Stop(const Context&) override { return errors::Ok(); }

  std::shared_ptr<Orchestrator> Get();
  std::shared_ptr<acap::PackageManager> Packages();

 private:
  const acap::Settings packageSettings_;
  const OrchestratorSettings settings_;
  std::mutex mu_;
  std::shared_ptr<Orchestrator> orchestrator_;
  std::shared_ptr<acap::PackageManager> packages_;
};

// The orchestrator's own loop, bound to the application context.
class Loop : public lifecycle::OnlineService {
 public:
  explicit Loop(std::shared_ptr<Orchestration> orch) : orch_(std::move(orch)) {}
  std::string Name() const override { return "orchestrator"; }
  Result<void> Start(const lifecycle::Online& o) override;
  Result<void> Stop(const Context&) override { return errors::Ok(); }

 private:
  const std::shared_ptr<Orchestration> orch_;
};

}  // namespace vexo::orchestration
