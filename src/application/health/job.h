// The health job: checks every cloud channel once per update period, keeps each
// channel's reported health, and sends the health of all channels to the cloud's
// API gateway once per send period as one JSON batch.
//
// Start runs two loops on the runtime's periodic helper, so the job holds no
// thread while it waits: the status loop (StatusPass at once, then every
// UpdatePeriod counted from the end of the pass before) and the sending loop,
// which starts when the first status pass has ended (the first send follows it at
// once) and then sends every SendPeriod counted from the end of the send before.
// Stop, or the end of the context given to Start, ends both loops and logs their
// stop lines.
#pragma once

#include "lib/httplib/network/executor.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/http/client.h"
#include "lib/platform/runtime/runtime.h"
#include "lib/platform/task/periodic.h"
#include "lib/platform/task/pool.h"
#include "src/application/health/checker.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/interface/identity/identity.h"

namespace vexo::config {
struct Config;
}

namespace vexo::health {

struct ChannelConfig {
  std::string ChannelId;          // cloud channel id
  std::string RecordingRuleName;  // the channel's camera recording rule
};

class Sender {
 public:
  virtual ~Sender() = default;
  virtual errors::Result<void> Send(const Context& ctx, const std::map<std::string, bool>& statuses) = 0;
};

struct BatchStatusSettings {
  std::string Host;  // "https://<gateway host>", no trailing "/"
};

// One element of the batch.
struct StatusMessage {
  std::string ThingType = "channel";  // "type"
  std::string ThingID;                // "id"
  std::string ParentID;               // "parent_id"
  std::string HealthStatus;           // "health_status": "true" or "false"
};

// Longest a send may take; a gateway that never answers would otherwise hold
// every later report.
inline constexpr std::chrono::seconds kDefaultSendTimeout{30};

// POSTs the batch to <Host>/api/v1/health-status with the cloud access token.
class BatchStatusSender : public Sender {
 public:
  BatchStatusSender(std::shared_ptr<identity::JWTProvider> tokens, BatchStatusSettings settings,
                    std::chrono::nanoseconds sendTimeout = kDefaultSendTimeout,
                    std::shared_ptr<http::Client> client = nullptr);
  errors::Result<void> Send(const Context& ctx, const std::map<std::string, bool>& statuses) override;

  std::shared_ptr<identity::JWTProvider> TokenProvider;
  BatchStatusSettings Settings;

 private:
  network::Executor executor;
  std::chrono::nanoseconds sendTimeout_;
};

std::shared_ptr<BatchStatusSender> NewBatchStatusSender(std::shared_ptr<identity::JWTProvider> tokens,
                                                        BatchStatusSettings settings,
                                                        std::chrono::nanoseconds sendTimeout = kDefaultSendTimeout);

// The batch as the gateway takes it: a compact JSON array, in the map's order.
std::string MarshalBatch(const std::map<std::string, bool>& statuses);

class Job : public std::enable_shared_from_this<Job> {
 public:
  struct Options {
    std::chrono::nanoseconds SendPeriod{std::chrono::seconds(60)};
    std::chrono::nanoseconds UpdatePeriod{std::chrono::seconds(60)};
    // Bound of one check pass; past it the last known statuses are kept.
    std::chrono::nanoseconds CheckTimeout{std::chrono::seconds(300)};
    // Where the newest recording of a rule is read.
    std::shared_ptr<recordings::Source> Recordings;
    // Where the loops wait and run; empty means the process's own.
    std::shared_ptr<runtime::Runtime> Runtime;
    std::shared_ptr<task::Pool> Pool;

    // The periods from the settings: HEALTH_STATUS_SEND_PERIOD and
    // HEALTH_STATUS_UPDATE_PERIOD; the rest as above.
    static Options FromConfig(const config::Config& cfg);
  };

  Job(std::shared_ptr<Sender> sender, std::shared_ptr<Checker> probe,
      std::shared_ptr<devicerequester::Requester> req, const std::vector<ChannelConfig>& channels, Options opts);

  // Logs "health check job started" and starts the loops under ctx. Called once;
  // the job must be held by a shared_ptr.
  void Start(const Context& ctx);
  // Ends both loops, waits for a pass in flight, and logs the stop lines. Safe to
  // call more than once, and after ctx has ended; not from a runtime thread.
  void Stop();

  // One check of all channels, applied to the reported health; the first pass
  // marks the first check done (and, once started, starts the sending loop).
  void StatusPass(const Context& ctx);
  // One send of the reported health; nothing before the first check pass ended.
  void SendPass(const Context& ctx);

  std::map<std::string, bool> Statuses() const { return status.GetAll(); }

 private:
  std::shared_ptr<Sender> sender;
  std::unique_ptr<ChannelsHealthChecker> checker;
  Options opts_;
  MultiChannelStatus status;
  std::atomic<bool> firstCheckDone{false};
  std::once_flag firstCheckOnce;

  void startSending();
  void finish();

  std::mutex mu_;  // guards the fields below
  bool started_ = false, stopped_ = false;
  std::function<void()> cancel_;
  Context statusContext_;  // the loops' context, ended by Stop
  task::Periodic statusLoop_, sendLoop_;
  context::Registration onEnd_;
  std::once_flag finishOnce_;
};

// The job over these channels (a later entry of the same id replaces an earlier one).
// Nothing in the agent calls it today (the adapter builds the job itself); it
// stays as the module's named factory.
std::shared_ptr<Job> NewJob(std::shared_ptr<Sender> sender, std::shared_ptr<Checker> probe,
                            std::shared_ptr<devicerequester::Requester> req, const std::vector<ChannelConfig>& channels,
                            std::chrono::nanoseconds sendPeriod, std::chrono::nanoseconds updatePeriod,
                            std::shared_ptr<recordings::Source> recordings);

}  // namespace vexo::health
