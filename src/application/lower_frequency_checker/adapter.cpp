/*
 * Binds the periodic checker to the camera's action queries and to the service lifecycle. Start
 * supplies two callbacks and keeps the returned loop, which Stop ends. A failing query does not
 * fail Start: its error goes back to the pass that asked, which logs it.
 */
#include "src/application/lower_frequency_checker/adapter.h"

#include <map>

#include "src/application/lower_frequency_checker/lower_frequency_checker.h"
#include "src/infrastructure/config/device/action/action.h"

namespace vexo::lower_frequency_checker {

Result<void> CheckerService::Start(const lifecycle::Local& l) {
  Options lo;
  lo.actions.GetActionRules = [](const Context& ctx, devicerequester::Requester& r) {
    return action::GetActionRules(ctx, r);
  };
  lo.actions.GetRecordsToSDCard = [](const Context& ctx,
                                     devicerequester::Requester& r) -> Result<std::map<std::string, bool>> {
    auto configs = action::GetActionConfigurations(ctx, r);
    if (!configs) return errors::Fail(configs.error());
    std::map<std::string, bool> out;
    // Keeps one flag per configuration id, the key by which the checker looks up a rule's primary
    // action.
    for (const auto& [id, c] : *configs) out[id] = c.RecordsToSDCard();
    return out;
  };
  loop_ = lower_frequency_checker::Start(l.ctx, frequency_, l.camera, std::move(lo));
  return errors::Ok();
}

Result<void> CheckerService::Stop(const Context&) {
  loop_.Stop();
  return errors::Ok();
}

}  // namespace vexo::lower_frequency_checker
