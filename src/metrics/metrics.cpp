/*
 * Turns what the agent reports about its work and its device into series of a metrics registry. A
 * call builds the full name from a metric constant and escaped label values and asks the set for
 * the counter, gauge or histogram of that name, so the labels decide which series is touched. The
 * updates for services, device information and streams also remember what they made, each under
 * its own mutex, so that a later call can remove, rename or zero it. Series made before
 * InitDeviceId keep the default id in their names.
 */
#include "src/metrics/metrics.h"

#include <initializer_list>
#include <utility>

namespace vexo::metrics {

namespace {

constexpr std::string_view kAttempts = "k3k_resource_action_attempts_total";
constexpr std::string_view kSuccess = "k3k_resource_action_success_total";
constexpr std::string_view kFailures = "k3k_resource_action_failures_total";
constexpr std::string_view kDuration = "k3k_resource_action_duration_seconds";
constexpr std::string_view kRestartAttempts = "k3k_acap_restart_attempts_total";
constexpr std::string_view kRestartSuccess = "k3k_acap_restart_success_total";
constexpr std::string_view kRestartFailures = "k3k_acap_restart_failures_total";
constexpr std::string_view kSecretsCreation = "k3k_secrets_creation_response_status";
constexpr std::string_view kSecretsRetrieval = "k3k_secrets_retrieval_response_status";
constexpr std::string_view kRotationErrors = "k3k_secrets_rotation_errors";
constexpr std::string_view kServiceVersion = "k3k_service_version";
constexpr std::string_view kServiceStatus = "k3k_service_status";
constexpr std::string_view kDeviceInfo = "k3k_device_info";
constexpr std::string_view kActiveStreams = "k3k_device_active_streams";
constexpr std::string_view kStreamsByType = "k3k_device_streams_by_type";
constexpr std::string_view kCardInfo = "k3k_mmc_card_info";
constexpr std::string_view kEventRules = "k3k_device_event_rules_info";

using Label = std::pair<std::string_view, std::string_view>;

// metric{a="x"<sep>b="y"}, every value escaped.
std::string SeriesName(std::string_view metric, std::initializer_list<Label> labels, std::string_view sep = ",") {
  // Label order and separator are part of the name, so a series is found again only when it is
  // built with the same ones; the service and device information series use ", ".
  std::string out;
  out.reserve(metric.size() + 16 * labels.size());
  out += metric;
  out += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += sep;
    first = false;
    out += k;
    out += "=\"";
    // Only the value is escaped; metric and label names go in as they are, so they must already be
    // valid.
    out += sanitizeLabel(v);
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace

// Each byte is looked at once and the added backslashes are not read again, so a"b becomes a\"b.
// Escaping a value twice would double its backslashes, so pass raw text.
std::string sanitizeLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

const std::vector<double>& ResourceDurationBuckets() {
  // Built once, on the first call, and shared from then on. The bounds rise: a duration of 0.03 s
  // is first counted under 0.05.
  static const std::vector<double> b{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return b;
}

// Setting the label order here lets resource series be recorded before InitMetrics; with an empty
// order makeName would write no labels at all. The registry is held by reference and must outlive
// this object.
Metrics::Metrics(Registry& registry) : registry_(registry), set_(registry.Default()) { InitResourceMetrics(); }

errors::Result<void> Metrics::InitMetrics() {
  registry_.ExposeMetadata(false);
  InitResourceMetrics();
  return errors::Ok();
}

void Metrics::InitResourceMetrics() {
  std::lock_guard lock(labelMu_);
  // This is the order in which makeName writes the labels and also its filter: a key not listed
  // here never reaches a name.
  resourceLabelOrder_ = {"device_id", "channel_id", "resource_type", "resource_action", "error_type"};
}

void Metrics::InitDeviceId(const std::string& id) {
  std::lock_guard lock(idMu_);
  deviceId_ = id;
}

std::string Metrics::DeviceId() const {
  std::lock_guard lock(idMu_);
  return deviceId_;
}

// Fills in a missing device_id and channel_id but keeps given ones, even when empty. As the
// caller's map is changed, reusing it after InitDeviceId still names the old id.
std::string Metrics::makeName(std::string_view metric, Labels& labels) {
  if (labels.find("device_id") == labels.end()) labels["device_id"] = DeviceId();
  if (labels.find("channel_id") == labels.end()) labels["channel_id"] = "";
  std::vector<std::string> order;
  {
    std::lock_guard lock(labelMu_);
    order = resourceLabelOrder_;
  }
  std::string out(metric);
  out += '{';
  for (size_t i = 0; i < order.size(); ++i) {
    if (i) out += ',';
    out += order[i];
    out += "=\"";
    auto it = labels.find(order[i]);
    // A listed label that the map lacks is written as empty, so the resource series all have the
    // same labels.
    if (it != labels.end()) out += sanitizeLabel(it->second);
    out += '"';
  }
  out += '}';
  return out;
}

void Metrics::RecordAttempt(Labels& labels) { set_.GetOrCreateCounter(makeName(kAttempts, labels))->Inc(); }
void Metrics::RecordSuccess(Labels& labels) { set_.GetOrCreateCounter(makeName(kSuccess, labels))->Inc(); }
void Metrics::RecordFailure(Labels& labels) { set_.GetOrCreateCounter(makeName(kFailures, labels))->Inc(); }
// The duration becomes fractional seconds, the unit of the bucket bounds: 40 ms is recorded as
// 0.04.
void Metrics::ObserveDuration(Labels& labels, std::chrono::nanoseconds d) {
  set_.GetOrCreateHistogram(makeName(kDuration, labels), ResourceDurationBuckets())
      ->Update(std::chrono::duration<double>(d).count());
}

std::shared_ptr<Counter> Metrics::acapRestartCounter(std::string_view metric, const std::string& name,
                                                     const std::string& reason) {
  const std::string id = DeviceId();
  return set_.GetOrCreateCounter(SeriesName(metric, {{"device_id", id}, {"name", name}, {"reason", reason}}));
}
void Metrics::RecordACAPRestartAttempt(const std::string& name, const std::string& reason) {
  acapRestartCounter(kRestartAttempts, name, reason)->Inc();
}
void Metrics::RecordACAPRestart(const std::string& name, const std::string& reason) {
  acapRestartCounter(kRestartSuccess, name, reason)->Inc();
}
void Metrics::RecordACAPRestartFailure(const std::string& name, const std::string& reason) {
  acapRestartCounter(kRestartFailures, name, reason)->Inc();
}

// The code is a label and is not judged, so 201 and 500 for the same user are two counters. The
// device id is the caller's, not the one from InitDeviceId.
void Metrics::UpdateSecretsCreationHTTPStatus(const std::string& deviceId, const std::string& user, int statusCode) {
  const std::string code = std::to_string(statusCode);
  set_.GetOrCreateCounter(
          SeriesName(kSecretsCreation, {{"device_id", deviceId}, {"user", user}, {"status_code", code}}))
      ->Inc();
}
void Metrics::UpdateSecretsRetrievalHTTPStatus(const std::string& deviceId, const std::string& user, int statusCode) {
  const std::string code = std::to_string(statusCode);
  set_.GetOrCreateCounter(
          SeriesName(kSecretsRetrieval, {{"device_id", deviceId}, {"user", user}, {"status_code", code}}))
      ->Inc();
}
void Metrics::IncrementRotationError(const std::string& deviceId, const std::string& user) {
  set_.GetOrCreateCounter(SeriesName(kRotationErrors, {{"device_id", deviceId}, {"user", user}}))->Inc();
}

// Takes the complete list of services: one missing from it loses its series, and an empty list
// removes them all. Entries are keyed by name and type, so when the list repeats a pair, the last
// version and status win.
void Metrics::UpdateServiceMetrics(const std::string& deviceId, const std::vector<ServiceInfo>& services) {
  std::lock_guard lock(servicesMu_);
  std::map<serviceKey, bool> seen;
  for (const auto& s : services) {
    serviceKey key{s.Name, s.Type};
    seen[key] = true;
    auto it = services_.find(key);
    if (it == services_.end()) {
      serviceGauges g;
      g.version = s.Version;
      g.versionName = SeriesName(
          kServiceVersion, {{"device_id", deviceId}, {"name", s.Name}, {"version", s.Version}, {"type", s.Type}}, ", ");
      // The version is not part of this name, so the status series lives through an upgrade. It
      // also keeps the device id of the call that made it.
      g.statusName = SeriesName(kServiceStatus, {{"device_id", deviceId}, {"name", s.Name}, {"type", s.Type}}, ", ");
      g.versionGauge = set_.GetOrCreateGauge(g.versionName);
      g.statusGauge = set_.GetOrCreateGauge(g.statusName);
      it = services_.emplace(key, std::move(g)).first;
    } else if (it->second.version != s.Version) {
      auto& g = it->second;
      // The old series is found by its stored name, so it has to go before versionName is
      // overwritten; otherwise both versions would be exposed. A changed device id alone does not
      // lead here.
      set_.UnregisterMetric(g.versionName);
      g.version = s.Version;
      g.versionName = SeriesName(
          kServiceVersion, {{"device_id", deviceId}, {"name", s.Name}, {"version", s.Version}, {"type", s.Type}}, ", ");
      g.versionGauge = set_.GetOrCreateGauge(g.versionName);
    }
    it->second.versionGauge->Set(1);
    it->second.statusGauge->Set(s.Status);
  }
  for (auto it = services_.begin(); it != services_.end();) {
    if (seen.count(it->first) == 0) {
      set_.UnregisterMetric(it->second.versionName);
      set_.UnregisterMetric(it->second.statusName);
      // The names are needed for unregistering, so the entry goes last. erase returns the next
      // entry, hence the step forward only in the other branch.
      it = services_.erase(it);
    } else {
      ++it;
    }
  }
}

void Metrics::UpdateDeviceInfoMetrics(const std::string& deviceId, const std::string& firmwareVersion,
                                      const std::string& deviceModel, const std::string& productType,
                                      const std::string& architecture, const std::string& soc,
                                      const std::string& sdDiskStatus, const std::string& sdDiskFilesystem,
                                      const std::string& sdDiskEncrypted) {
  std::vector<std::string> values{deviceId,     firmwareVersion, deviceModel,      productType,    architecture,
                                  soc,          sdDiskStatus,    sdDiskFilesystem, sdDiskEncrypted};
  std::lock_guard lock(deviceInfoMu_);
  if (deviceInfoGauge_ && values == deviceInfoKey_) {
    deviceInfoGauge_->Set(1);
    return;
  }
  const std::string name = SeriesName(kDeviceInfo,
                                      {{"device_id", deviceId},
                                       {"firmware_version", firmwareVersion},
                                       {"device_model", deviceModel},
                                       {"product_type", productType},
                                       {"architecture", architecture},
                                       {"soc", soc},
                                       {"sd_disk_status", sdDiskStatus},
                                       {"sd_disk_filesystem", sdDiskFilesystem},
                                       {"sd_disk_encrypted", sdDiskEncrypted}},
                                      ", ");
  if (name != deviceInfoName_ || !deviceInfoGauge_) {
    // Removing the old name before making the new one keeps a single device series: when the
    // card's status goes from OK to disconnected, the OK series disappears.
    if (!deviceInfoName_.empty()) set_.UnregisterMetric(deviceInfoName_);
    deviceInfoName_ = name;
    deviceInfoGauge_ = set_.GetOrCreateGauge(name);
  }
  deviceInfoKey_ = std::move(values);
  deviceInfoGauge_->Set(1);
}

void Metrics::UpdateActiveStreams(const std::vector<StreamInfo>& streams) {
  // Stored before the gauge exists, so its first reading already sees this total.
  totalStreams_->store(static_cast<int64_t>(streams.size()));
  // The gauge is made once, with the device id of that moment, and reads the total through its
  // callback. The callback shares ownership of the total, so it does not depend on this object's
  // lifetime.
  std::call_once(activeStreamsOnce_, [&] {
    const std::string id = DeviceId();
    set_.GetOrCreateGauge(SeriesName(kActiveStreams, {{"device_id", id}}),
                          [total = totalStreams_] { return static_cast<double>(total->load()); });
  });

  std::map<dimKey, int64_t> counts;
  for (const auto& s : streams) {
    counts[dimKey{s.Direction, s.Media, s.Mime, s.State, s.StreamProtocol, s.TransportProtocol}]++;
  }

  std::lock_guard lock(streamsMu_);
  for (const auto& [kind, n] : counts) {
    auto it = streamCounts_.find(kind);
    if (it == streamCounts_.end()) {
      auto counter = std::make_shared<std::atomic<int64_t>>(0);
      const std::string id = DeviceId();
      set_.GetOrCreateGauge(SeriesName(kStreamsByType, {{"device_id", id},
                                                        {"direction", kind.direction},
                                                        {"media", kind.media},
                                                        {"mime", kind.mime},
                                                        {"state", kind.state},
                                                        {"stream_protocol", kind.streamProtocol},
                                                        {"transport", kind.transport}}),
                            [counter] { return static_cast<double>(counter->load()); });
      it = streamCounts_.emplace(kind, std::move(counter)).first;
    }
    it->second->store(n);
  }
  // Kinds without a stream now are set to 0 and not removed; left alone, their gauges would go on
  // showing the last count.
  for (auto& [kind, counter] : streamCounts_) {
    if (counts.count(kind) == 0) counter->store(0);
  }
}

std::shared_ptr<LowerFrequencyMetrics> Metrics::NewLowerFrequencyMetrics() {
  auto set = std::make_shared<Set>();
  registry_.RegisterSet(set);
  return std::make_shared<LowerFrequencyMetrics>(std::move(set));
}

// The gauge is a constant 1 and the labels carry the data, so new data means a new name, which
// takes the place of the metric's previous series.
void LowerFrequencyMetrics::Replace(const std::string& name) { set->ReplaceGauge(name, [] { return 1.0; }); }

void LowerFrequencyMetrics::UpdateSDCardInfo(const CardInfo& c) {
  Replace(SeriesName(kCardInfo, {{"device", c.Device},
                                 {"manfid", c.Manfid},
                                 {"oemid", c.Oemid},
                                 {"name", c.Name},
                                 {"type", c.Type},
                                 {"serial", c.Serial},
                                 {"date", c.Date},
                                 {"fwrev", c.Fwrev},
                                 {"hwrev", c.Hwrev},
                                 {"read_only", c.ReadOnly ? "true" : "false"},
                                 {"write_cache", c.WriteCache}}));
}

void LowerFrequencyMetrics::UpdateEventRules(int64_t total, int64_t totalEnabled, int64_t recordToSD,
                                             int64_t recordToSDEnabled) {
  // The figures are labels, and Label holds only views, so their text is kept in locals until the
  // name is built.
  const std::string a = std::to_string(total), b = std::to_string(totalEnabled), c = std::to_string(recordToSD),
                    d = std::to_string(recordToSDEnabled);
  Replace(SeriesName(kEventRules,
                     {{"total", a}, {"total_enabled", b}, {"record_to_sd", c}, {"record_to_sd_enabled", d}}));
}

// The first call creates the object, and threads arriving together wait for that one
// initialisation.
Metrics& Global() {
  static Metrics* m = new Metrics(DefaultRegistry());  // lives for the whole process
  return *m;
}

}  // namespace vexo::metrics
