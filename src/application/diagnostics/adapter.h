// The diagnostics tunnels (remote device access) as a service of the agent: the
// onboarding loop opens them, for an unclaimed and then for a claimed device,
// with the local server as their status listener; they close with the cloud
// tunnel at shutdown.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "src/application/diagnostics/diagnostics_management.h"
#include "src/application/lifecycle/service.h"

namespace vexo::application_diagnostics {

class TunnelsService : public lifecycle::DiagnosticsTunnels {
 public:
  explicit TunnelsService(ManagementOptions o) : dm_(std::move(o)) {}
  std::string Name() const override { return "diagnostics tunnels"; }
  // The onboarding loop opens the tunnels. Once the application context ends
  // (the first step of a shutdown) they dial no more, long before they close.
  Result<void> Start(const lifecycle::Local& l) override;
  Result<void> Stop(const Context& ctx) override;
  void StartUnclaimedDeviceServer(const std::string& deviceID, std::shared_ptr<identity::KeyHandler> keys,
                                  lifecycle::LocalServer* status) override;
  void StartClaimedDeviceServer(const Context& ctx, const std::string& diagnosticsURL, const std::string& rdaURL,
                                const std::string& deviceID, std::shared_ptr<identity::KeyHandler> keys,
                                lifecycle::LocalServer* status) override;

 private:
  // The local server as the status listener source of the tunnels.
  class StatusSource : public StatusListenerSource {
   public:
    explicit StatusSource(lifecycle::LocalServer* s) : s_(s) {}
    std::tuple<std::string, bool, bool> StatusListenerAddr() const override { return s_->StatusListenerAddr(); }

   private:
    lifecycle::LocalServer* s_;
  };
  StatusListenerSource* source(lifecycle::LocalServer* s);

  std::mutex mu_;
  std::map<lifecycle::LocalServer*, std::unique_ptr<StatusSource>> sources_;
  context::Registration stopRedials_;  // mu_
  // Last: it goes first, before the sources its service may still read.
  DiagnosticsManagement dm_;
};

}  // namespace vexo::application_diagnostics
