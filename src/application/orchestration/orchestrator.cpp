#include "src/application/orchestration/orchestrator.h"

#include <algorithm>
#include <limits>
#include <new>

#include "lib/httplib/network/retry_after.h"
#include "lib/platform/format/format.h"

namespace vexo::orchestration {

using namespace std::chrono_literals;

backoff::Options RetryBackoff(std::chrono::nanoseconds min, std::chrono::nanoseconds max) {
  return {.initial = min <= 0ns ? std::chrono::nanoseconds(100ms) : min,
          .factor = 2,
          .cap = max <= 0ns ? std::chrono::nanoseconds(10s) : max};
}

Orchestrator::Orchestrator(std::shared_ptr<claims::Gatherer> claims, std::unique_ptr<ManifestSource> manifestManager,
                           std::shared_ptr<jobmonitor::Broker> broker, std::shared_ptr<Packages> packageManager,
                           Options opts)
    : ClaimsGather(std::move(claims)),
      state_(monitor::StatePending),
      retryBackoff_(RetryBackoff(opts.MinFrequency, opts.MaxFrequency)),
      manifestManager_(std::move(manifestManager)),
      jobBroker_(std::move(broker)),
      packageManager_(std::move(packageManager)),
      log_(logger::Named("Orchestrator")),
      opts_(std::move(opts)) {}

monitor::State Orchestrator::State() const {
  std::lock_guard lk(stateLock_);
  return state_;
}

void Orchestrator::setState(std::string_view s) {
  std::lock_guard lk(stateLock_);
  state_ = std::string(s);
}

void Orchestrator::Run(const Context& ctx) {
  if (started_.exchange(true)) return;
  // Set before Run returns, so no caller sees "pending" once the loop is started.
  setState(monitor::StateSleeping);
  // Each pass checks once and returns the wait before the next check; a forced
  // check cuts the wait short.
  {
    std::lock_guard lk(queueMu_);
    loop_ = task::Repeat(opts_.Runtime, opts_.Pool, ctx, "orchestrator", std::chrono::nanoseconds(0),
                         [this](const Context& c) { return pass(c); });
  }
  ended_ = ctx.OnCancel([this] {
    closeQueue();
    std::lock_guard lk(stateLock_);
    if (state_ != monitor::StateFailed) state_ = std::string(monitor::StateTerminated);
  });
}

Orchestrator::~Orchestrator() {
  loop_.Close();
  ended_.Reset();
}

errors::Result<void> Orchestrator::ForceCheck(const Context& ctx, const std::string& channelID) {
  // First and in every case: the waits after this start again from the minimum.
  retryBackoff_.Reset();
  {
    std::lock_guard lk(queueMu_);
    if (queueClosed_) {
      return errors::Fail(Errorf("orchestrator has stopped, no force check for channel: %s", channelID));
    }
    if (!forceCheck_) {
      forceCheck_ = channelID;
      loop_.Trigger();
      log_->Debug("force check triggered for channel", {logger::String("channel", channelID)});
      return errors::Ok();
    }
  }
  if (ctx.Done()) {
    return errors::Fail(
        Errorf("context canceled while trying to trigger force check for channel %s: %w", channelID, ctx.Err()));
  }
  return errors::Fail(Errorf("force check already pending for channel: %s", channelID));
}

void Orchestrator::closeQueue() {
  std::lock_guard lk(queueMu_);
  queueClosed_ = true;
  forceCheck_.reset();
}

std::chrono::nanoseconds Orchestrator::pass(const Context& ctx) {
  // The one place where a fault in a check is caught: the orchestrator stops for
  // good and the rest of the agent goes on. Running out of memory is not such a
  // fault (step fails that check instead).
  std::string panic;
  try {
    return step(ctx);
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }
  closeQueue();
  setState(monitor::StateFailed);
  logger::StdLog(Sprintf("Recovered: %v", panic));
  return task::kDone;
}

std::chrono::nanoseconds Orchestrator::step(const Context& ctx) {
  if (!checker_) {
    // The first pass only prepares; the first check comes after the first wait.
    setState(monitor::StateSleeping);
    checker_ = newAppChecker(packageManager_, opts_.FlashLocation);
    log_->Info("orchestration starting");
    prepareMakerFolder();
    return nextWait(ctx);
  }
  {
    std::lock_guard lk(queueMu_);
    forceCheck_.reset();
  }
  setState(monitor::StateRunning);
  // A busy gateway's Retry-After holds the next check back, whatever the check
  // made of the answer (a cached manifest may have served): this check's, only.
  Checked checked = checkWithinMemory(ctx, *checker_);
  if (!checked.Result) {
    log_->Warn(ctx, "failed to check and update apps, will retry", {logger::Err(checked.Result.error())});
  } else {
    retryBackoff_.Reset();
    log_->Debug("resetting backoff");
  }
  prepareMakerFolder();
  return nextWait(ctx, checked.RetryAfter);
}

void Orchestrator::prepareMakerFolder() {
  if (folderReady_) return;
  if (!opts_.MakerFolder) {
    folderReady_ = true;
    return;
  }
  if (auto r = opts_.MakerFolder(); !r) {
    log_->Error("failed to ensure data folder", {logger::Err(r.error())});
    return;
  }
  folderReady_ = true;
}

std::chrono::nanoseconds Orchestrator::nextWait(const Context& ctx, std::chrono::nanoseconds atLeast) {
  if (ctx.Done()) {
    setState(monitor::StateTerminated);
    return std::chrono::nanoseconds(0);
  }
  setState(monitor::StateSleeping);
  const auto wait = retryBackoff_.Next(atLeast);
  const uint64_t attempt = retryBackoff_.Attempts();
  if (atLeast > std::chrono::nanoseconds::zero()) {
    log_->Debug("the cloud is busy, waiting for its retry-after",
                {logger::Duration("retryAfter", atLeast), logger::Duration("wait", wait)});
  }
  if (attempt > 1) {
    log_->Debug("backoff in effect, waiting before retry",
                {logger::Duration("backoff", wait), logger::Float("attempt", static_cast<double>(attempt))});
  }
  std::lock_guard lk(queueMu_);
  if (forceCheck_) return std::chrono::nanoseconds(0);  // asked for while this pass ran
  return wait;
}

Orchestrator::Checked Orchestrator::checkWithinMemory(const Context& ctx, AppChecker& checker) {
  // A manifest or camera answer too large for the memory left fails this check
  // like any other failure: what it built is freed on the way out, the back-off
  // applies and the next check fetches the manifest again.
  try {
    return checkAndUpdateApps(ctx, checker);
  } catch (const std::bad_alloc& e) {
    return {errors::Fail(errors::Error::New(Sprintf("check ran out of memory: %s", e.what()))), {}};
  }
}

Orchestrator::Checked Orchestrator::checkAndUpdateApps(const Context& ctx, AppChecker& checker) {
  log_->Debug("checking and updating apps");
  struct Completed {
    logger::Logger& l;
    ~Completed() { l.Debug("checking and updating apps completed"); }
  } completed{*log_};
  const auto failed = [](errors::Error err) {
    const auto wait = network::LeastWait(err);
    return Checked{errors::Fail(std::move(err)), wait};
  };

  auto c = ClaimsGather->GetLocal();
  if (!c) return failed(c.error());

  std::shared_ptr<jobmonitor::Job> job = jobBroker_ ? jobBroker_->Job(kStartupJob) : nullptr;
  JobNote checking(job, "Checking for Updates");

  auto m = manifestManager_->GetManifest(ctx, c->ID, false);
  if (!m) return failed(m.error());
  auto r = checker.Check(ctx, m->ACAPs, job);
  if (!r) return {errors::Fail(r.error()), std::max(m->RetryAfter, network::LeastWait(r.error()))};
  return {errors::Ok(), m->RetryAfter};
}

namespace {

std::chrono::nanoseconds seconds(int64_t s) {
  // Values beyond what nanoseconds hold count as the longest wait there is.
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (s > limit) return std::chrono::nanoseconds::max();
  if (s < -limit) return std::chrono::nanoseconds::min();  // not a period: the default is taken
  return std::chrono::seconds(s);
}

}  // namespace

std::shared_ptr<Orchestrator> NewOrchestrator(std::shared_ptr<claims::Gatherer> claims,
                                              std::unique_ptr<ManifestSource> manifestManager,
                                              std::shared_ptr<jobmonitor::Broker> broker,
                                              std::shared_ptr<acap::PackageManager> packageManager,
                                              const OrchestratorSettings& settings) {
  Orchestrator::Options o;
  o.MinFrequency = seconds(settings.FrequencySeconds);
  o.MaxFrequency = seconds(settings.MaxFrequencySeconds);
  o.FlashLocation = settings.FlashLocation;
  o.MakerFolder = settings.MakerFolder;
  // The loop is a job on the shared pool, not a task of its own.
  return std::make_shared<Orchestrator>(std::move(claims), std::move(manifestManager), std::move(broker),
                                        std::move(packageManager), std::move(o));
}

}  // namespace vexo::orchestration
