// Refreshes, at a low rate, two informational metrics: the identity of the SD
// card in the camera's slot ("k3k_mmc_card_info") and the counts of the camera's
// event rules, in particular those that record to the SD card
// ("k3k_device_event_rules_info"). One pass at once, then one per period counted
// from the end of that first pass; a pass that overruns drops the passes it
// missed. The series live in a metric set of their own, registered with the
// program's other metrics; a failed or empty reading keeps the last series.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/task/periodic.h"
#include "src/interface/cameraconfig/cameraconfig.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/logger/logger.h"
#include "src/metrics/metrics.h"

namespace vexo::lower_frequency_checker {

// The camera's action service as far as the counts need it.
struct ActionService {
  // The rules, keyed by rule name.
  std::function<errors::Result<cameraconfig::ActionRules>(const Context& ctx, devicerequester::Requester& req)>
      GetActionRules;
  // For each action configuration id, whether it records to the SD card.
  std::function<errors::Result<std::map<std::string, bool>>(const Context& ctx, devicerequester::Requester& req)>
      GetRecordsToSDCard;
};

struct Options {
  ActionService actions;
  // The metric set written; a new one registered with the process's metrics when
  // empty.
  std::shared_ptr<metrics::LowerFrequencyMetrics> metrics;
  // Where the card's block device is looked for.
  std::string sysBlockRoot = "/sys/block";
  std::string device = "mmcblk1";
  // Bounds both action-service requests of one pass.
  std::chrono::nanoseconds requestTimeout = std::chrono::seconds(60);
};

class LowerFrequencyChecker {
 public:
  LowerFrequencyChecker(std::shared_ptr<metrics::LowerFrequencyMetrics> metrics, std::chrono::nanoseconds frequency,
                        std::shared_ptr<devicerequester::Requester> requester, logger::LoggerPtr log, Options options);

  void tick(const Context& ctx);
  void collectSDCardInfo();
  void collectEventRules(const Context& ctx);
  std::chrono::nanoseconds frequency() const { return frequency_; }

 private:
  std::shared_ptr<metrics::LowerFrequencyMetrics> metrics_;
  std::chrono::nanoseconds frequency_;
  std::shared_ptr<devicerequester::Requester> requester_;
  logger::LoggerPtr log_;
  Options options_;
};

// Builds the checker and starts its loop on the process's runtime and worker
// pool, bound to ctx; returns at once. A period of zero or less cannot pace the
// loop: the default of one hour is used instead, with a warning. Keep the
// handle for as long as the checker should run.
task::Periodic Start(const Context& ctx, std::chrono::nanoseconds frequency,
                     std::shared_ptr<devicerequester::Requester> requester, Options options = {});

}  // namespace vexo::lower_frequency_checker
