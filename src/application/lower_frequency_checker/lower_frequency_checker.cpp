/*
 * Publishes metrics about the SD card and the camera's action rules, one pass per period. Start
 * builds a checker and gives the repeating task a closure that runs a pass and returns the delay
 * until the next. A pass reads the card first and then the rules; each half logs its own failure
 * and leaves its metrics untouched, so one failing does not hold back the other.
 */
#include "src/application/lower_frequency_checker/lower_frequency_checker.h"

#include <nlohmann/json.hpp>

#include "lib/platform/logging/json_field.h"
#include "src/infrastructure/sd/sd.h"

namespace vexo::lower_frequency_checker {

LowerFrequencyChecker::LowerFrequencyChecker(std::shared_ptr<metrics::LowerFrequencyMetrics> metrics,
                                             std::chrono::nanoseconds frequency,
                                             std::shared_ptr<devicerequester::Requester> requester,
                                             logger::LoggerPtr log, Options options)
    : metrics_(std::move(metrics)),
      frequency_(frequency),
      requester_(std::move(requester)),
      log_(std::move(log)),
      options_(std::move(options)) {}

void LowerFrequencyChecker::tick(const Context& ctx) {
  collectSDCardInfo();
  collectEventRules(ctx);
}

void LowerFrequencyChecker::collectSDCardInfo() {
  auto card = sd::readCardInfo(options_.sysBlockRoot, options_.device);
  if (!card) {
    log_->Warn("failed to read SD card info, skipping metric update", {logger::Err(card.error())});
    return;
  }
  // A card read without identity values would overwrite the last good ones, so it is treated like
  // a failed read.
  if (!card->HasIdentity()) {
    log_->Warn("SD card info has no identity values, skipping metric update to preserve last known values");
    return;
  }
  metrics_->UpdateSDCardInfo(*card);
  nlohmann::ordered_json record = {{"Device", card->Device},
                                   {"Manfid", card->Manfid},
                                   {"Oemid", card->Oemid},
                                   {"Name", card->Name},
                                   {"Type", card->Type},
                                   {"Serial", card->Serial},
                                   {"Date", card->Date},
                                   {"Fwrev", card->Fwrev},
                                   {"Hwrev", card->Hwrev},
                                   {"ReadOnly", card->ReadOnly},
                                   {"WriteCache", card->WriteCache}};
  log_->Debug("SD card info metric updated", {logging::Any("sd_card info", std::move(record))});
}

void LowerFrequencyChecker::collectEventRules(const Context& parent) {
  // One timeout spans both camera requests below: time spent on the rules is no longer available
  // for the configurations.
  auto [ctx, cancel] = context::WithTimeout(parent, options_.requestTimeout);
  // Releases the timeout context on every return path, the early ones included.
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};

  const ActionService& svc = options_.actions;
  auto missing = [] { return errors::Error::New("the camera's action service client is not available"); };
  // An unset callback or a null requester becomes an ordinary error here, because calling an empty
  // std::function would throw and the requester is dereferenced.
  errors::Result<cameraconfig::ActionRules> rules =
      !svc.GetActionRules || !requester_ ? errors::Fail(missing()) : svc.GetActionRules(ctx, *requester_);
  if (!rules) {
    log_->Warn("failed to get action rules, skipping event rule metrics", {logger::Err(rules.error())});
    return;
  }
  errors::Result<std::map<std::string, bool>> sd =
      !svc.GetRecordsToSDCard || !requester_ ? errors::Fail(missing()) : svc.GetRecordsToSDCard(ctx, *requester_);
  // The rules alone cannot tell which of them record to the card, so no counts are published, not
  // even the two that are already known.
  if (!sd) {
    log_->Warn("failed to get action configurations, skipping event rule metrics", {logger::Err(sd.error())});
    return;
  }
  int64_t total = 0, enabled = 0, toSD = 0, toSDEnabled = 0;
  for (const auto& [name, rule] : *rules) {
    ++total;
    if (rule.Enabled) ++enabled;
    auto it = sd->find(rule.PrimaryAction);
    // A rule whose primary action has no known configuration counts in the totals but not as
    // recording to the card. With three rules, A enabled and recording, B disabled and recording,
    // C enabled with an unknown action, the counts are total 3, enabled 2, toSD 2 and toSDEnabled
    // 1.
    if (it == sd->end() || !it->second) continue;
    ++toSD;
    if (rule.Enabled) ++toSDEnabled;
  }
  metrics_->UpdateEventRules(total, enabled, toSD, toSDEnabled);
  log_->Debug("event rule metrics updated",
              {logger::Int("total", total), logger::Int("total_enabled", enabled), logger::Int("record_to_sd", toSD),
               logger::Int("record_to_sd_enabled", toSDEnabled)});
}

task::Periodic Start(const Context& ctx, std::chrono::nanoseconds frequency,
                     std::shared_ptr<devicerequester::Requester> requester, Options options) {
  logger::LoggerPtr log = logger::Named("LowerFrequencyChecker");
  // Read before the options are moved into the checker below; metrics passed in by the caller take
  // precedence over a newly created set.
  std::shared_ptr<metrics::LowerFrequencyMetrics> set =
      options.metrics ? options.metrics : metrics::Global().NewLowerFrequencyMetrics();
  auto checker =
      std::make_shared<LowerFrequencyChecker>(std::move(set), frequency, std::move(requester), log, std::move(options));

  // Passes fall due every period from the end of the first one; one that
  // overruns skips the due times it missed instead of running them back to back.
  struct Pace {
    bool first = true;
    std::chrono::steady_clock::time_point next;
  };
  // Held by shared_ptr so that the schedule outlives this function and is shared by any copies of
  // the closure.
  auto pace = std::make_shared<Pace>();
  return task::Repeat(nullptr, nullptr, ctx, "lower-frequency-checker", std::chrono::nanoseconds::zero(),
                      [checker, pace, log](const Context& c) -> std::chrono::nanoseconds {
                        const auto period = checker->frequency();
                        if (pace->first) {
                          checker->tick(c);
                          pace->first = false;
                          // The schedule is anchored after the first pass, so a slow first pass
                          // does not eat into the first wait.
                          pace->next = std::chrono::steady_clock::now() + period;
                          return period;
                        }
                        log->Debug("lower frequency checker tick");
                        checker->tick(c);
                        log->Debug("lower frequency checker tick completed");
                        const auto now = std::chrono::steady_clock::now();
                        // Advances from the previous due time rather than from now, so the length
                        // of a pass does not shift the schedule. With a 60 s period and a pass due
                        // at 65 s, finishing at 70 s gives next = 125 s and a wait of 55 s;
                        // finishing at 200 s moves next through 125 s and 185 s to 245 s, a wait
                        // of 45 s. The catch-up loop needs a period above zero to end.
                        pace->next += period;
                        while (pace->next <= now) pace->next += period;
                        return pace->next - now;
                      });
}

}  // namespace vexo::lower_frequency_checker
