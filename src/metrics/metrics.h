// The agent's own series, all prefixed "k3k_", kept in the metrics registry for
// scraping. Series names carry their labels; every label value is escaped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/errors/error.h"
#include "src/metrics/registry.h"

namespace vexo::metrics {

using Labels = std::map<std::string, std::string>;

inline constexpr std::string_view kNotSet = "not_set";

// Bucket bounds of the resource action duration, in seconds.
const std::vector<double>& ResourceDurationBuckets();

// One installed camera application: Status 1 running, 2 stopped, 0 otherwise.
using ServiceStatus = int;
struct ServiceInfo {
  std::string Name;
  std::string Version;
  std::string Type;
  ServiceStatus Status = 0;
};

// One active stream of the camera.
struct StreamInfo {
  std::string Direction;
  std::string Media;
  std::string Mime;
  std::string State;
  std::string StreamProtocol;
  std::string TransportProtocol;
};

// The SD card's identity, in the label order of the card series.
struct CardInfo {
  std::string Device, Manfid, Oemid, Name, Type, Serial, Date, Fwrev, Hwrev;
  bool ReadOnly = false;
  std::string WriteCache;
};

// A label value escaped for the exposition: backslash, double quote, line feed
// and carriage return.
std::string sanitizeLabel(std::string_view v);

// The lower-frequency set: SD-card identity and event-rule figures.
class LowerFrequencyMetrics {
 public:
  explicit LowerFrequencyMetrics(std::shared_ptr<Set> set) : set(std::move(set)) {}
  void UpdateSDCardInfo(const CardInfo& info);
  // Any record with the card's fields (the SD reader's own type, say).
  template <class T>
  void UpdateSDCardInfo(const T& c) {
    UpdateSDCardInfo(CardInfo{c.Device, c.Manfid, c.Oemid, c.Name, c.Type, c.Serial, c.Date, c.Fwrev, c.Hwrev,
                              c.ReadOnly, c.WriteCache});
  }
  void UpdateEventRules(int64_t total, int64_t totalEnabled, int64_t recordToSD, int64_t recordToSDEnabled);

  std::shared_ptr<Set> set;

 private:
  void Replace(const std::string& name);
};

// The package state over one registry. The process uses Global(); tests make
// their own over a private registry.
class Metrics {
 public:
  explicit Metrics(Registry& registry);

  errors::Result<void> InitMetrics();
  void InitResourceMetrics();
  void InitDeviceId(const std::string& id);
  std::string DeviceId() const;

  // The label map is completed in place (device_id, channel_id).
  void RecordAttempt(Labels& labels);
  void RecordSuccess(Labels& labels);
  void RecordFailure(Labels& labels);
  void ObserveDuration(Labels& labels, std::chrono::nanoseconds d);
  void RecordAttempt(Labels&& labels) { RecordAttempt(labels); }
  void RecordSuccess(Labels&& labels) { RecordSuccess(labels); }
  void RecordFailure(Labels&& labels) { RecordFailure(labels); }
  void ObserveDuration(Labels&& labels, std::chrono::nanoseconds d) { ObserveDuration(labels, d); }

  void RecordACAPRestartAttempt(const std::string& name, const std::string& reason);
  void RecordACAPRestart(const std::string& name, const std::string& reason);
  void RecordACAPRestartFailure(const std::string& name, const std::string& reason);

  void UpdateSecretsCreationHTTPStatus(const std::string& deviceId, const std::string& user, int statusCode);
  void UpdateSecretsRetrievalHTTPStatus(const std::string& deviceId, const std::string& user, int statusCode);
  void IncrementRotationError(const std::string& deviceId, const std::string& user);

  void UpdateServiceMetrics(const std::string& deviceId, const std::vector<ServiceInfo>& services);
  void UpdateDeviceInfoMetrics(const std::string& deviceId, const std::string& firmwareVersion,
                               const std::string& deviceModel, const std::string& productType,
                               const std::string& architecture, const std::string& soc, const std::string& sdDiskStatus,
                               const std::string& sdDiskFilesystem, const std::string& sdDiskEncrypted);
  void UpdateActiveStreams(const std::vector<StreamInfo>& streams);

  std::shared_ptr<LowerFrequencyMetrics> NewLowerFrequencyMetrics();

  // The full name of a resource series for the (completed) label map.
  std::string makeName(std::string_view metric, Labels& labels);
  std::shared_ptr<Counter> acapRestartCounter(std::string_view metric, const std::string& name,
                                              const std::string& reason);

 private:
  struct serviceKey {
    std::string name, type;
    auto operator<=>(const serviceKey&) const = default;
  };
  struct serviceGauges {
    std::string versionName, statusName, version;
    std::shared_ptr<Gauge> versionGauge, statusGauge;
  };
  struct dimKey {
    std::string direction, media, mime, state, streamProtocol, transport;
    auto operator<=>(const dimKey&) const = default;
  };

  Registry& registry_;
  Set& set_;

  mutable std::mutex idMu_;
  std::string deviceId_{kNotSet};
  std::mutex labelMu_;
  std::vector<std::string> resourceLabelOrder_;

  std::mutex servicesMu_;
  std::map<serviceKey, serviceGauges> services_;

  std::mutex deviceInfoMu_;
  std::vector<std::string> deviceInfoKey_;
  std::string deviceInfoName_;
  std::shared_ptr<Gauge> deviceInfoGauge_;

  std::mutex streamsMu_;
  std::map<dimKey, std::shared_ptr<std::atomic<int64_t>>> streamCounts_;
  std::shared_ptr<std::atomic<int64_t>> totalStreams_ = std::make_shared<std::atomic<int64_t>>(0);
  std::once_flag activeStreamsOnce_;
};

// The package state over DefaultRegistry().
Metrics& Global();

}  // namespace vexo::metrics
