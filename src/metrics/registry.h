// A small metrics registry writing the Prometheus text exposition format.
// Every series is named by its full text, the metric name followed by its labels
// in braces ("k3k_x{a=\"1\"}"); the caller builds and escapes that text. Series
// live in sets; the registry writes its default set, then every registered set in
// registration order, then the process's own figures.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo::metrics {

class Counter {
 public:
  void Inc() { v_.fetch_add(1, std::memory_order_relaxed); }
  void Add(uint64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// A gauge holds a set value, or reads its value from a function at exposition.
class Gauge {
 public:
  Gauge() = default;
  explicit Gauge(std::function<double()> fn) : fn_(std::move(fn)) {}
  // Ignored for a gauge with a value function.
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  double Get() const { return fn_ ? fn_() : v_.load(std::memory_order_relaxed); }

 private:
  std::function<double()> fn_;
  std::atomic<double> v_{0};
};

// A Prometheus histogram with fixed upper bounds (and the implicit +Inf).
class Histogram {
 public:
  explicit Histogram(std::vector<double> upperBounds);
  void Update(double v);

  struct Snapshot {
    std::vector<double> upperBounds;
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Read() const;

 private:
  const std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::vector<uint64_t> counts_;  // per bucket, not cumulative; last is +Inf
  double sum_ = 0;
  uint64_t count_ = 0;
};

class Set {
 public:
  // Find-or-make. When the name is taken by a series of another kind, a new
  // series that is not registered is returned, so callers never fail.
  std::shared_ptr<Counter> GetOrCreateCounter(const std::string& name);
  std::shared_ptr<Gauge> GetOrCreateGauge(const std::string& name, std::function<double()> fn = nullptr);
  std::shared_ptr<Histogram> GetOrCreateHistogram(const std::string& name, const std::vector<double>& upperBounds);
  // Removes the series of that full name; false when there is none.
  bool UnregisterMetric(const std::string& name);
  // Puts the gauge of full name `name` in place of every series of its metric,
  // in one step: an exposition written meanwhile shows the old series or the
  // new one, never none and never both.
  void ReplaceGauge(const std::string& name, std::function<double()> fn);
  // Full names of all series, sorted.
  std::vector<std::string> ListMetricNames() const;
  // Appends the exposition of this set's series, sorted by metric name and then
  // full name; with metadata, "# HELP" and "# TYPE" lines open each metric.
  void WritePrometheus(std::string& out, bool exposeMetadata = false) const;

 private:
  struct Entry {
    std::shared_ptr<Counter> counter;
    std::shared_ptr<Gauge> gauge;
    std::shared_ptr<Histogram> histogram;
  };
  using Key = std::pair<std::string, std::string>;  // metric name, full name
  static Key KeyOf(const std::string& name);

  mutable std::mutex mu_;
  std::map<Key, Entry> series_;
};

class Registry {
 public:
  Set& Default() { return *default_; }
  void RegisterSet(std::shared_ptr<Set> s);
  void UnregisterSet(const std::shared_ptr<Set>& s);
  // Whether "# HELP" / "# TYPE" lines are written (on by default).
  void ExposeMetadata(bool on) { metadata_.store(on); }
  void WritePrometheus(std::string& out, bool exposeProcessMetrics = true) const;

 private:
  std::shared_ptr<Set> default_ = std::make_shared<Set>();
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Set>> sets_;
  std::atomic<bool> metadata_{true};
};

// The process-wide registry.
Registry& DefaultRegistry();

// The process figures (CPU, memory, threads, descriptors) as exposition lines.
void WriteProcessMetrics(std::string& out, bool exposeMetadata);

// The value text of the exposition: shortest round-trip form ("1", "0.25",
// "1e+06"), "NaN", "+Inf" and "-Inf".
std::string FormatValue(double v);

}  // namespace vexo::metrics
