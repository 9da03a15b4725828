// Threads: CheckAll runs on the caller's task (the status pass) and fans the
// recording checks out to a task group; each RecordingChecker is touched by one
// task at a time, its `healthy` is atomic because the caller reads it after the
// group ends. Status and MultiChannelStatus guard their fields with their locks
// (map lock, then status lock).
#include "src/application/health/checker.h"

#include <chrono>
#include <mutex>

#include "lib/platform/format/format.h"
#include "lib/platform/taskgroup/taskgroup.h"
#include "src/logger/logger.h"

namespace vexo::health {

namespace {

// Wall-clock time since the epoch, because IsHealthy subtracts a recording's EndTime from it; a
// steady clock has no zero in common with that value.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Compared with <=, so a recording that ended 60000 ms ago still passes and one that ended 60001
// ms ago does not.
constexpr int64_t kRecordingThresholdMs = 60000;

}  // namespace

// ---- ACAPChecker ----

errors::Result<bool> ACAPChecker::checkAcapHealth(const Context& ctx) {
  const std::string url = Sprintf("%s:%d%s", URL, Port, Path);
  auto req = http::NewRequest(ctx, "GET", url);
  if (!req) {
    logger::Error("failed to create HTTP request", {logger::String("service", Name), logger::String("url", Path),
                                                    logger::Err(req.error())});
    return errors::Fail(req.error());
  }
  auto resp = Client->Do(ctx, *req);
  // Transport errors are not logged here; IsHealthy logs them at a limited rate.
  if (!resp) return errors::Fail(resp.error());
  // An answer outside 200 to 299 is the value false, not an error, so the caller retries it
  // without writing the rate-limited error line.
  const bool healthy = resp->status_code >= 200 && resp->status_code <= 299;
  if (healthy) {
    logger::Debug("Health check passed", {logger::String("service", Name), logger::String("url", Path),
                                          logger::Int("status_code", resp->status_code)});
  } else {
    logger::Warn("Health check failed", {logger::String("service", Name), logger::String("url", Path),
                                         logger::Int("status_code", resp->status_code)});
  }
  return healthy;
}

void ACAPChecker::logWithFrequency(const std::string& msg, const errors::Error& err) {
  // A negative spacing falls back to 60 s just as zero does.
  const auto freq = maxLogFreq > std::chrono::nanoseconds::zero() ? maxLogFreq : std::chrono::seconds(60);
  const auto now = std::chrono::steady_clock::now();
  // logged_ lets the first line through whatever the clock reads; after that a line is dropped
  // until more than freq has passed since the last one written.
  if (logged_ && now - lastLogSent <= freq) return;
  logged_ = true;
  lastLogSent = now;
  logger::Error(msg, {logger::String("service", Name), logger::String("url", Path), logger::Err(err)});
}

// Repeats checkAcapHealth until it answers true or the retry context ends. The result is therefore
// true or an error: a service that answers 500 to the end comes back as the context's error, not
// as false.
errors::Result<bool> ACAPChecker::IsHealthy(const Context& ctx) {
  auto [retryCtx, cancelRetry] = context::WithTimeout(ctx, RetryTimeout);
  int attempts = 1;
  for (;;) {
    errors::Result<bool> r = errors::Result<bool>(false);
    {
      // Nested in retryCtx, so a try ends at Timeout or at the end of the whole budget, whichever
      // comes first. With tries of 500 ms, a pause of 30 ms and a budget of 1200 ms, a silent
      // service is asked at about 0, 530 and 1060 ms, and the third try gets only about 140 ms.
      auto [tryCtx, cancelTry] = context::WithTimeout(retryCtx, Timeout);
      r = checkAcapHealth(tryCtx);
      cancelTry();
    }
    if (!r) logWithFrequency("Got error during health check", r.error());
    if (r && *r) {
      if (attempts > 1) {
        logger::Info("[ACAPChecker] Service is healthy after retries",
                     {logger::String("service", Name), logger::Int("attempts", attempts)});
      }
      cancelRetry();
      return true;
    }
    // True means the context ended during the pause; false means the full RetryDelay went by and
    // another try is due.
    if (retryCtx.WaitFor(RetryDelay)) {
      // A probe that the stop cancelled has not failed: only its own time-out is an error.
      const logger::Fields fields = {logger::String("service", Name), logger::Int("attempts", attempts),
                                     logger::String("totalDuration", format::DurationString(RetryTimeout))};
      if (ctx.Done()) {
        logger::Debug("Health check retry timeout exceeded or parent context cancelled", fields);
      } else {
        logger::Error("Health check retry timeout exceeded or parent context cancelled", fields);
      }
      // Tells the caller which end it was: deadline exceeded for the probe's own budget, cancelled
      // when the caller's context was cancelled.
      Error err = retryCtx.Err();
      cancelRetry();
      return errors::Fail(err);
    }
    ++attempts;
    logger::Debug("Retrying health check", {logger::String("service", Name), logger::Int("attempts", attempts)});
  }
}

// ---- MultiChecker ----

errors::Result<bool> MultiChecker::IsHealthy(const Context& ctx) {
  // Answered before the limit is derived, which would otherwise come out as zero.
  if (Checkers.empty()) {
    logger::Debug("[MultiChecker] No checkers defined, considering system healthy.");
    return true;
  }
  // The derived limit sticks: two checkers and a limit of 0 give 2, and it stays 2 if checkers are
  // added later.
  if (MaxConcurrentChecks <= 0) MaxConcurrentChecks = static_cast<int>(Checkers.size());
  taskgroup::TaskGroup group(ctx, MaxConcurrentChecks);
  for (const auto& checker : Checkers) {
    group.Go([checker](const Context& gctx) -> errors::Result<void> {
      auto r = checker->IsHealthy(gctx);
      if (!r) {
        logger::Info("[MultiChecker] Health check error",
                     {logger::String("checker", checker->TypeName()), logger::Err(r.error())});
        return errors::Fail(r.error());
      }
      if (*r) {
        logger::Debug("[MultiChecker] Health check successful", {logger::String("checker", checker->TypeName())});
        return errors::Ok();
      }
      logger::Info("[MultiChecker] Health check failed", {logger::String("checker", checker->TypeName())});
      // A plain false has to become an error here, because the group cancels the other probes and
      // fails Wait on errors; returning Ok would turn an unhealthy service into a pass.
      return errors::Fail(Errorf("health check failed for %s", checker->TypeName()));
    });
  }
  // The error itself is dropped, its cause having been logged in the task.
  return static_cast<bool>(group.Wait());
}

// ---- RecordingChecker ----

RecordingChecker::RecordingChecker(std::shared_ptr<devicerequester::Requester> req, std::string channelID,
                                   std::string recordingRuleName, std::shared_ptr<recordings::Source> recordings,
                                   std::function<int64_t()> nowMillis)
    : req(std::move(req)),
      channelID(std::move(channelID)),
      velmoraRecordingRuleName(std::move(recordingRuleName)),
      recordings_(std::move(recordings)),
      now_(nowMillis ? std::move(nowMillis) : std::function<int64_t()>(NowMillis)) {}

// Judges in a fixed order: status "recording" passes, an empty status fails, and anything else is
// decided by the age of EndTime. It does not write healthy; checkRecordings does that from the
// result.
errors::Result<bool> RecordingChecker::IsHealthy(const Context& ctx) {
  auto [cctx, cancel] = context::WithTimeout(ctx, std::chrono::seconds(5));
  if (!recordings_) return errors::Fail(errors::Error::New("no recordings reader"));
  auto rec = recordings_->NewestOfRule(cctx, *req, velmoraRecordingRuleName);
  cancel();
  if (!rec) return errors::Fail(rec.error());
  const std::string method = "RecordingChecker.IsHealthy";
  // An exact match: "Recording" with a capital goes on to the age test below.
  if (rec->Status == "recording") {
    logger::Debug("Recording is active, returning true.",
                  {logger::String("channelID", channelID), logger::String("method", method)});
    return true;
  }
  if (rec->Status.empty()) {
    // insert reports true only when the key is new, so the warning appears once and then stays
    // quiet until logSent is cleared.
    if (logSent.insert("invalidRecordingInfo").second) {
      logger::Warn("No recording information found, returning false.",
                   {logger::String("channelID", channelID), logger::String("method", method)});
    }
    return false;
  }
  const int64_t now = now_();
  const logger::Fields fields = {logger::String("channelID", channelID), logger::Int("recordingEndTime", rec->EndTime),
                                 logger::String("method", method), logger::Int("currentTime", now),
                                 logger::Int("threshold", kRecordingThresholdMs)};
  // Zero means no end time and has to be tested apart, since its age would be the whole of now. An
  // end in the future gives a negative age and passes too.
  if (rec->EndTime == 0 || now - rec->EndTime <= kRecordingThresholdMs) {
    // Forgets both warnings, so the next lapse is logged again.
    logSent.clear();
    logger::Debug("Recording is not active but within threshold, returning true.", fields);
    return true;
  }
  if (logSent.insert("recordingDelayed").second) {
    logger::Warn("Recording is delayed beyond threshold, returning false.", fields);
  }
  return false;
}

// ---- ChannelsHealthChecker ----

ChannelsHealthChecker::ChannelsHealthChecker(std::shared_ptr<Checker> acap,
                                             std::map<std::string, std::shared_ptr<RecordingChecker>> checkers,
                                             int maxConcurrent)
    : acapChecker(std::move(acap)), recordingCheckers(std::move(checkers)), maxConcurrentChecks(maxConcurrent) {}

// Runs in two stages: the local probe first, and the recordings only if it passes or there is
// none. The map holds raw results, before the hysteresis of Status.
std::map<std::string, bool> ChannelsHealthChecker::CheckAll(const Context& ctx) {
  const std::string method = "ChannelsHealthChecker.CheckAll";
  std::map<std::string, bool> out;
  if (acapChecker) {
    auto r = acapChecker->IsHealthy(ctx);
    if (!r || !*r) {
      logger::Info("ACAP check failed, marking all channels as unhealthy", {logger::String("method", method)});
      for (auto& [id, rc] : recordingCheckers) {
        // Stored in the checker as well as in out, so that a later cycle whose recording read
        // fails repeats this false and not an older true.
        rc->healthy.store(false);
        out[id] = false;
      }
      return out;
    }
  }
  if (recordingCheckers.empty()) {
    logger::Debug("No recording checkers configured", {logger::String("method", method)});
    return out;
  }
  checkRecordings(ctx);
  // Read after the group has ended. A channel whose read failed gives its previous value, or false
  // if no read has succeeded yet.
  for (auto& [id, rc] : recordingCheckers) out[id] = rc->healthy.load();
  return out;
}

void ChannelsHealthChecker::checkRecordings(const Context& ctx) {
  const std::string method = "ChannelsHealthChecker.checkRecordings";
  auto [cctx, cancel] = context::WithCancel(ctx);
  // Zero or less means one slot per checker. That is at least one, since CheckAll returns early
  // when there are no checkers.
  const int limit = maxConcurrentChecks > 0 ? maxConcurrentChecks : static_cast<int>(recordingCheckers.size());
  {
    taskgroup::TaskGroup group(cctx, limit);
    for (auto& [id, rc] : recordingCheckers) {
      group.Go([rc = rc, method](const Context& gctx) -> errors::Result<void> {
        auto r = rc->IsHealthy(gctx);
        if (r) {
          // Written only when the read gave an answer; both error branches leave the previous
          // value standing.
          rc->healthy.store(*r);
          logger::Debug("recording check result", {logger::String("channelID", rc->ChannelID()),
                                                   logger::Bool("healthy", *r), logger::String("method", method)});
        } else if (r.error().Is(context::DeadlineExceeded())) {
          logger::Debug("recording check timed out. Not updating health status.",
                        {logger::String("channelID", rc->ChannelID()), logger::String("method", method)});
        } else {
          logger::Error("failed to get recording information. Not updating health status.",
                        {logger::String("channelID", rc->ChannelID()), logger::String("method", method),
                         logger::Err(r.error())});
        }
        // Ok on every path, because an error would make the group cancel the other channels'
        // reads.
        return errors::Ok();
      });
    }
    (void)group.Wait();
  }
  cancel();
}

// ---- Status ----

void Status::Set(bool healthy) {
  // Held to the end, since the streak and Healthy change together and update relies on this lock.
  std::unique_lock l(rwLock);
  if (healthy != lastHealthStatus) {
    // Counts equal results in a row. For true, false, false, false the count runs 1, 1, 2, 3, so
    // the last one is the first false to be reported.
    consecutiveCount = 1;
    lastHealthStatus = healthy;
  } else {
    ++consecutiveCount;
  }
  // Only false waits for a streak. On a new Status the wait changes nothing, as Healthy already
  // starts as false.
  if (!healthy && consecutiveCount < 3) {
    logger::Debug("suppressing health status change",
                  {logger::Int("consecutiveCount", consecutiveCount), logger::String("channelId", ChannelId)});
    return;
  }
  update(healthy);
}

// Called with rwLock held exclusively by Set; locking it again here would deadlock. It logs
// changes only, so repeated equal results stay quiet.
void Status::update(bool healthy) {
  if (Healthy != healthy) {
    logger::Info("health status changed", {logger::Bool("isHealthy", healthy), logger::String("channelId", ChannelId)});
  }
  Healthy = healthy;
}

bool Status::Get() const {
  std::shared_lock l(rwLock);
  return Healthy;
}

// ---- MultiChannelStatus ----

MultiChannelStatus::MultiChannelStatus(const std::vector<std::string>& channelIDs) {
  // Held by pointer because a Status contains a shared_mutex and can be neither copied nor moved.
  // A repeated id ends up as one entry.
  for (const auto& id : channelIDs) statuses[id] = std::make_unique<Status>(id);
}

void MultiChannelStatus::Set(const std::string& channelID, bool healthy) {
  // A shared lock is enough: the map does not change after construction, and each Status takes its
  // own exclusive lock.
  std::shared_lock l(rwLock);
  auto it = statuses.find(channelID);
  if (it == statuses.end()) {
    logger::Warn("attempted to set status for unknown channel", {logger::String("channelID", channelID)});
    return;
  }
  it->second->Set(healthy);
}

std::map<std::string, bool> MultiChannelStatus::GetAll() const {
  std::shared_lock l(rwLock);
  std::map<std::string, bool> out;
  // Each status is locked in turn, so a Set running at the same time may show for one channel and
  // not yet for another.
  for (const auto& [id, s] : statuses) out[id] = s->Get();
  return out;
}

}  // namespace vexo::health
