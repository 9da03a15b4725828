// The orchestrator: a background loop that waits one period, reads the device's
// claims, gets the wanted apps from the manifest manager and hands them to the app
// checker. Failed checks double the wait up to a maximum; a success brings it back
// to the base period. The cloud can ask for an immediate check (ForceCheck) and
// read the loop's state (State) from the tunnel's worker tasks.
//
// Threads: the loop runs on one background task, which alone owns the app checker
// (with its actions) and the manifest manager. ForceCheck and State may be called
// from any task. stateLock_ guards state_ only; queueMu_ guards the force-check
// slot and its closed flag; the back-off counter is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/platform/backoff/backoff.h"
#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/task/periodic.h"
#include "src/application/orchestration/actions.h"
#include "src/application/orchestration/app_checker.h"
#include "src/application/orchestration/manifest_manager.h"
#include "src/infrastructure/acap/package_manager.h"
#include "src/infrastructure/manifest/app.h"
#include "src/interface/claims/claims.h"
#include "src/interface/monitor/monitor.h"
#include "src/jobmonitor/job_monitor.h"
#include "src/logger/logger.h"

namespace vexo::orchestration {

// The start-up job whose data text a check shows.
inline constexpr const char* kStartupJob = "Startup Procedure";

// The check loop's back-off: min * 2^n, within [min, max]. A minimum of 0 or
// less counts as 100 ms, a maximum of 0 or less as 10 s; when the minimum is not
// below the maximum every wait is the maximum.
backoff::Options RetryBackoff(std::chrono::nanoseconds min, std::chrono::nanoseconds max);

class Orchestrator : public std::enable_shared_from_this<Orchestrator> {
 public:
  struct Options {
    // The base period and the longest wait of the back-off.
    std::chrono::nanoseconds MinFrequency{std::chrono::seconds(30)};
    std::chrono::nanoseconds MaxFrequency{std::chrono::seconds(1800)};
    // The flash data directory: the native apps' files live under <it>/orchestration.
    std::string FlashLocation;
    // Asks for the maker folder on the card (the package download folder),
    // which the card makes: before the checks, until once it is made; nothing
    // to ask for when empty.
    std::function<errors::Result<void>()> MakerFolder{};
    // Where the loop's waits and checks run; the process's own when empty.
    std::shared_ptr<runtime::Runtime> Runtime;
    std::shared_ptr<task::Pool> Pool;
  };

  Orchestrator(std::shared_ptr<claims::Gatherer> claims, std::unique_ptr<ManifestSource> manifestManager,
               std::shared_ptr<jobmonitor::Broker> broker, std::shared_ptr<Packages> packageManager,
               Options opts);

  // Stops the loop and waits for a check that is running.
  ~Orchestrator();

  // Starts the loop bound to ctx and returns at once; the state is "sleeping" when
  // it returns. Only the first call starts anything.
  void Run(const Context& ctx);
  // Asks for an immediate check without waiting. No error once a check is queued;
  // an error when one is already pending, when ctx has ended, or once the loop
  // has ended. Always sets the back-off counter back to 0.
  errors::Result<void> ForceCheck(const Context& ctx, const std::string& channelID);
  monitor::State State() const;

  // The claims source; only GetLocal is used.
  std::shared_ptr<claims::Gatherer> ClaimsGather;

 private:
  std::chrono::nanoseconds pass(const Context& ctx);
  std::chrono::nanoseconds step(const Context& ctx);
  // What one check gives: its error, if any, and the least wait before the next
  // one: the Retry-After of the busy answer this check met (the gateway's when a
  // cached manifest served, a failure's own), zero when none.
  struct Checked {
    errors::Result<void> Result;
    std::chrono::nanoseconds RetryAfter{};
  };

  // The wait before the next check: the back-off's next step, at least atLeast.
  std::chrono::nanoseconds nextWait(const Context& ctx, std::chrono::nanoseconds atLeast = {});
  // Until it has once succeeded, before each wait: the maker folder on the card.
  void prepareMakerFolder();
  void closeQueue();
  void setState(std::string_view s);
  // checkAndUpdateApps, with running out of memory as the check's failure.
  Checked checkWithinMemory(const Context& ctx, AppChecker& checker);
  Checked checkAndUpdateApps(const Context& ctx, AppChecker& checker);

  mutable std::mutex stateLock_;
  monitor::State state_;
  backoff::Backoff retryBackoff_;
  // The force-check queue: room for one entry; closed when the loop ends. Also
  // guards loop_ (set once by Run).
  std::mutex queueMu_;
  std::optional<std::string> forceCheck_;
  bool queueClosed_ = false;
  std::atomic<bool> started_{false};

  std::unique_ptr<ManifestSource> manifestManager_;
  std::shared_ptr<jobmonitor::Broker> jobBroker_;
  std::shared_ptr<Packages> packageManager_;
  logger::LoggerPtr log_;
  Options opts_;
  // Touched by the loop's passes only (one at a time).
  std::unique_ptr<AppChecker> checker_;
  bool folderReady_ = false;
  context::Registration ended_;
  // Last: stopped first, before anything its passes use.
  task::Periodic loop_;
};

// What the deployment sets for the orchestrator.
struct OrchestratorSettings {
  int64_t FrequencySeconds = 0;     // ORCHESTRATOR_FREQUENCY: the base period
  int64_t MaxFrequencySeconds = 0;  // ORCHESTRATOR_MAX_FREQUENCY: the longest wait of the back-off
  std::string FlashLocation;        // FLASH_LOCATION: the native apps' files lie below it
  // The card's maker folder, asked for before the checks (the card's own).
  std::function<errors::Result<void>()> MakerFolder{};
};

// The orchestrator of the agent: its periods, flash folder and card's maker
// folder from settings, and the camera's package manager.
std::shared_ptr<Orchestrator> NewOrchestrator(std::shared_ptr<claims::Gatherer> claims,
                                              std::unique_ptr<ManifestSource> manifestManager,
                                              std::shared_ptr<jobmonitor::Broker> broker,
                                              std::shared_ptr<acap::PackageManager> packageManager,
                                              const OrchestratorSettings& settings);

}  // namespace vexo::orchestration
