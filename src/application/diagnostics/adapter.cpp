/*
 * Passes the opening and closing of the diagnostics tunnels on to one DiagnosticsManagement, with
 * the local server wrapped as its status source. Start only ties the stop of redials to the end of
 * the context; the tunnels open in later calls and Stop closes them.
 */
#include "src/application/diagnostics/adapter.h"

namespace vexo::application_diagnostics {

Result<void> TunnelsService::Start(const lifecycle::Local& l) {
  std::lock_guard lk(mu_);
  stopRedials_ = l.ctx.OnCancel([this] { dm_.StopRedials(); });
  return errors::Ok();
}

Result<void> TunnelsService::Stop(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    stopRedials_.Reset();
  }
  // mu_ is released by now, so a slow close does not hold up source().
  return dm_.Close(ctx);
}

void TunnelsService::StartUnclaimedDeviceServer(const std::string& deviceID, std::shared_ptr<identity::KeyHandler> keys,
                                         lifecycle::LocalServer* status) {
  dm_.StartUnclaimedDeviceServer(deviceID, std::move(keys), source(status));
}

void TunnelsService::StartClaimedDeviceServer(const Context& ctx, const std::string& diagnosticsURL,
                                       const std::string& rdaURL, const std::string& deviceID,
                                       std::shared_ptr<identity::KeyHandler> keys, lifecycle::LocalServer* status) {
  dm_.StartClaimedDeviceServer(ctx, diagnosticsURL, rdaURL, deviceID, std::move(keys), source(status));
}

StatusListenerSource* TunnelsService::source(lifecycle::LocalServer* s) {
  if (!s) return nullptr;
  std::lock_guard l(mu_);
  // One wrapper per local server, kept in the map because the tunnels hold the raw pointer beyond
  // this call.
  auto& src = sources_[s];
  if (!src) src = std::make_unique<StatusSource>(s);
  return src.get();
}

}  // namespace vexo::application_diagnostics
