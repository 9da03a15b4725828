// The channel health job as a service of the agent: a check pass every update
// period (the first at once, which also sends) and a send pass every send
// period, each counted from the end of the pass before. Only the channels with a
// recording configuration are watched.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/application/health/job.h"
#include "src/application/lifecycle/service.h"
#include "src/infrastructure/config/channel/channel.h"
#include "src/infrastructure/config/features/health_check/health_check.h"

namespace vexo::health {

class JobService : public lifecycle::OnlineService {
 public:
  struct Options {
    Job::Options Settings;  // the job's periods, addresses and limits
    std::vector<health_check::ACAPHealthChecker> Checkers;
  };
  JobService(Options o, std::shared_ptr<const channel::RecordingStore> recordings)
      : o_(std::move(o)), recordings_(std::move(recordings)) {}
  std::string Name() const override { return "health job"; }
  Result<void> Start(const lifecycle::Online& o) override;
  Result<void> Stop(const Context&) override;

 private:
  const Options o_;
  const std::shared_ptr<const channel::RecordingStore> recordings_;
  std::mutex mu_;
  std::shared_ptr<Job> job_;
};

}  // namespace vexo::health
