// Whether each cloud video channel is healthy, once per status cycle: a probe of
// the local services the channels depend on (the local video manager by default)
// and the newest recording of each channel's recording rule, with a hysteresis so
// that short dips are not reported.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/http/client.h"
#include "src/infrastructure/localpeers/localpeers.h"
#include "src/infrastructure/recordings/recordings.h"
#include "src/interface/devicerequester/devicerequester.h"

namespace vexo::health {

// A probe of local service health.
class Checker {
 public:
  virtual ~Checker() = default;
  virtual errors::Result<bool> IsHealthy(const Context& ctx) = 0;
  // The probe's kind, in logs and in "health check failed for %s".
  virtual std::string TypeName() const = 0;
};

// Asks one local application for its health over HTTP, retrying for a while.
// Called by one task at a time.
class ACAPChecker : public Checker {
 public:
  std::string Name;
  std::string URL;   // scheme and host, "http://127.0.0.1"
  std::string Path;  // "/api/v1/health"
  int64_t Port = 0;
  std::chrono::nanoseconds Timeout{0};  // one try
  std::shared_ptr<localpeers::Client> Client;  // shared by all probes
  std::chrono::nanoseconds RetryTimeout{0};
  std::chrono::nanoseconds RetryDelay{0};

  errors::Result<bool> IsHealthy(const Context& ctx) override;
  std::string TypeName() const override { return "*health.ACAPChecker"; }

  // Least spacing of the rate-limited error lines; zero means 60 s.
  std::chrono::nanoseconds maxLogFreq{0};

 private:
  errors::Result<bool> checkAcapHealth(const Context& ctx);
  void logWithFrequency(const std::string& msg, const errors::Error& err);
  std::chrono::steady_clock::time_point lastLogSent{};
  bool logged_ = false;
};

// Passes only when every probe passes; the first failure cancels the others.
class MultiChecker : public Checker {
 public:
  std::vector<std::shared_ptr<Checker>> Checkers;
  int MaxConcurrentChecks = 0;  // <= 0: one per probe (written back on first use)

  // Never an error.
  errors::Result<bool> IsHealthy(const Context& ctx) override;
  std::string TypeName() const override { return "*health.MultiChecker"; }
};

// One channel's recording health. Its IsHealthy runs on one task at a time.
class RecordingChecker {
 public:
  RecordingChecker(std::shared_ptr<devicerequester::Requester> req, std::string channelID,
                   std::string recordingRuleName, std::shared_ptr<recordings::Source> recordings,
                   std::function<int64_t()> nowMillis = nullptr);

  errors::Result<bool> IsHealthy(const Context& ctx);
  const std::string& ChannelID() const { return channelID; }

  std::atomic<bool> healthy{false};

 private:
  std::shared_ptr<devicerequester::Requester> req;
  std::string channelID;
  std::set<std::string> logSent;
  std::string velmoraRecordingRuleName;
  std::shared_ptr<recordings::Source> recordings_;
  std::function<int64_t()> now_;
};

// Combines the local-service probe with the recording checks.
class ChannelsHealthChecker {
 public:
  ChannelsHealthChecker(std::shared_ptr<Checker> acapChecker,
                        std::map<std::string, std::shared_ptr<RecordingChecker>> recordingCheckers,
                        int maxConcurrentChecks);
  // A new map from channel id to its raw result; never fails.
  std::map<std::string, bool> CheckAll(const Context& ctx);

 private:
  void checkRecordings(const Context& ctx);

  std::shared_ptr<Checker> acapChecker;
  std::map<std::string, std::shared_ptr<RecordingChecker>> recordingCheckers;
  int maxConcurrentChecks;
};

// The reported health of one channel: a healthy result counts at once, an
// unhealthy one on the third in a row.
class Status {
 public:
  explicit Status(std::string channelID) : ChannelId(std::move(channelID)) {}
  void Set(bool healthy);
  bool Get() const;

  const std::string ChannelId;

 private:
  void update(bool healthy);
  bool Healthy = false;
  bool lastHealthStatus = false;
  int consecutiveCount = 0;
  mutable std::shared_mutex rwLock;
};

// The statuses of all channels; the set of channels is fixed at construction.
class MultiChannelStatus {
 public:
  explicit MultiChannelStatus(const std::vector<std::string>& channelIDs);
  void Set(const std::string& channelID, bool healthy);
  std::map<std::string, bool> GetAll() const;

 private:
  std::map<std::string, std::unique_ptr<Status>> statuses;
  mutable std::shared_mutex rwLock;
};

}  // namespace vexo::health
