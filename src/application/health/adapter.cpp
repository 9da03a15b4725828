/*
 * Turns the online state into one running Job. Start pairs each channel id with the rule name
 * found in the recording store, leaves out ids the store does not know, and builds the Job from
 * the rest. With nothing left it logs and still returns Ok, so job_ stays null and start-up goes
 * on. mu_ guards the job_ pointer, which Start writes and Stop copies.
 */
#include "src/application/health/adapter.h"

#include "src/application/health/probes.h"
#include "src/infrastructure/config/config.h"
#include "src/infrastructure/recordings/recordings.h"
#include "src/logger/logger.h"

namespace vexo::health {

Result<void> JobService::Start(const lifecycle::Online& o) {
  const std::vector<std::string> ids = o.channels.AllChannelIDs();
  if (ids.empty()) {
    logger::Error("health check exiting, no channels found");
    return errors::Ok();
  }
  std::vector<ChannelConfig> channels;
  for (const std::string& id : ids) {
    auto [rec, found] = recordings_->GetByDMSChannel(id);
    if (found) {
      channels.push_back({id, rec.RecordingRuleName});
      continue;
    }
    std::vector<std::string> available;
    if (auto all = recordings_->GetAll()) {
      for (const auto& [internal, _] : *all) available.push_back(internal);
    }
    logger::Warn("no recording rule found for DMS channel, skipping",
                 {logger::String("dms_channel_id", id), logger::Strings("available_internal_ids", available),
                  logger::Int("recording_configs_count", static_cast<int64_t>(available.size()))});
  }
  if (channels.empty()) {
    logger::Error("health check exiting, no valid channel configs");
    return errors::Ok();
  }
  // o_ is const, so the settings are copied before Recordings is filled in.
  Job::Options jo = o_.Settings;
  jo.Recordings = recordings::Camera();
  auto job = std::make_shared<Job>(NewBatchStatusSender(o.tokens, {o.urls->ApiGatewayURL()}),
                                   NewLocalServiceProbe(o_.Checkers), o.camera, channels, std::move(jo));
  std::lock_guard l(mu_);
  job_ = job;
  job->Start(o.ctx);
  return errors::Ok();
}

Result<void> JobService::Stop(const Context&) {
  // Copied under the lock and stopped outside it, so mu_ is not held while the job winds down.
  std::shared_ptr<Job> job;
  {
    std::lock_guard l(mu_);
    job = job_;
  }
  if (job) job->Stop();
  return errors::Ok();
}

}  // namespace vexo::health
