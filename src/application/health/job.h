// The health job: checks every cloud channel once per update period, keeps each
// channel's reported health, and sends the health of all channels to the cloud's
// API gateway once per send period as one JSON batch.
//
// The job has no thread or loop of its own: it offers its two passes, and the
// runtime's periodic helper runs each with its period counted from the end of
// the pass before (StatusPass every UpdatePeriod(), first at once; SendPass every
// SendPeriod(), first one period in). The first status pass sends right after it
// ends, so the first report follows the first check at once; a send pass before
// that sends nothing.
#pragma once

#include "lib/httplib/network/executor.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/http/client.h"
#include "src/application/health/checker.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/interface/identity/identity.h"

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
  network::Executor httpClient;
  std::chrono::nanoseconds sendTimeout_;
};

std::shared_ptr<BatchStatusSender> NewBatchStatusSender(std::shared_ptr<identity::JWTProvider> tokens,
                                                        BatchStatusSettings settings,
                                                        std::chrono::nanoseconds sendTimeout = kDefaultSendTimeout);

// The batch as the gateway takes it: a compact JSON array, in the map's order.
std::string MarshalBatch(const std::map<std::string, bool>& statuses);

class Job {
 public:
  struct Options {
    std::chrono::nanoseconds SendPeriod{std::chrono::seconds(60)};
    std::chrono::nanoseconds UpdatePeriod{std::chrono::seconds(60)};
    // Bound of one check pass; past it the last known statuses are kept.
    std::chrono::nanoseconds CheckTimeout{std::chrono::seconds(300)};
    // How the newest recording of a rule is read.
    NewestRecordingFunc NewestRecording;
  };

  Job(std::shared_ptr<Sender> sender, std::shared_ptr<Checker> probe,
      std::shared_ptr<devicerequester::Requester> req, const std::vector<ChannelConfig>& channels, Options opts);

  // One check of all channels, applied to the reported health; the first pass
  // also sends at once.
  void StatusPass(const Context& ctx);
  // One send of the reported health; nothing before the first check pass ended.
  void SendPass(const Context& ctx);

  std::chrono::nanoseconds UpdatePeriod() const { return opts_.UpdatePeriod; }
  std::chrono::nanoseconds SendPeriod() const { return opts_.SendPeriod; }
  bool FirstCheckDone() const { return firstCheckDone.load(); }
  std::map<std::string, bool> Statuses() const { return status.GetAll(); }

 private:
  std::shared_ptr<Sender> sender;
  std::unique_ptr<ChannelsHealthChecker> checker;
  Options opts_;
  MultiChannelStatus status;
  std::atomic<bool> firstCheckDone{false};
  std::once_flag firstCheckOnce;
};

// The job over these channels (a later entry of the same id replaces an earlier one).
std::shared_ptr<Job> NewJob(std::shared_ptr<Sender> sender, std::shared_ptr<Checker> probe,
                            std::shared_ptr<devicerequester::Requester> req, const std::vector<ChannelConfig>& channels,
                            std::chrono::nanoseconds sendPeriod, std::chrono::nanoseconds updatePeriod,
                            NewestRecordingFunc newestRecording);

}  // namespace vexo::health
