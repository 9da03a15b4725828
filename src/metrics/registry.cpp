/*
 * Series are stored per set in a map keyed by metric name and full name, and rendered as
 * Prometheus text on demand. Callers get shared pointers from the GetOrCreate methods and update
 * values through them without the set's lock, which guards the map alone. An exposition first
 * copies the list of sets, then each set's map, and reads the values with those locks released.
 * Process figures are read from /proc and system calls at the moment of writing and are not
 * stored.
 */
#include "src/metrics/registry.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "lib/platform/format/format.h"

namespace vexo::metrics {

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return format::FormatFloatShortest(v);
}

// The bounds must come in ascending order, because Update finds its bucket by binary search and
// nothing here sorts them. counts_ is sized from bounds_ after the argument was moved into it,
// which relies on bounds_ being declared before counts_ in the class.
Histogram::Histogram(std::vector<double> upperBounds)
    : bounds_(std::move(upperBounds)), counts_(bounds_.size() + 1, 0) {}

// With bounds 0.1, 1 and 2.5, the value 0.1 gives index 0, 2 gives index 2, and 30 passes every
// bound and gives index 3, the extra +Inf bucket.
void Histogram::Update(double v) {
  // The first bucket whose bound is at least v (Prometheus' "le").
  size_t i = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  // The search above needs no lock because bounds_ is const; the bucket, sum and count change
  // together so that Read cannot see one without the others.
  std::lock_guard lock(mu_);
  counts_[i]++;
  sum_ += v;
  count_++;
}

// Running totals are formed here so that Update touches a single bucket. Counts of 2, 0, 1, 1
// become 2, 2, 3, 4, and the last total equals count.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.upperBounds = bounds_;
  std::lock_guard lock(mu_);
  s.cumulative.resize(counts_.size());
  uint64_t acc = 0;
  for (size_t i = 0; i < counts_.size(); ++i) {
    acc += counts_[i];
    s.cumulative[i] = acc;
  }
  s.sum = sum_;
  s.count = count_;
  return s;
}

// Pairing the metric name with the full name keeps the series of one metric adjacent in the map.
// Sorted by full name alone, "a_b" would fall between "a" and "a{x=\"1\"}", because '_' sorts
// before '{'.
Set::Key Set::KeyOf(const std::string& name) {
  size_t brace = name.find('{');
  return {brace == std::string::npos ? name : name.substr(0, brace), name};
}

std::shared_ptr<Counter> Set::GetOrCreateCounter(const std::string& name) {
  auto key = KeyOf(name);
  std::lock_guard lock(mu_);
  auto it = series_.find(key);
  // An entry has one pointer set, so a null counter means that the name belongs to another kind.
  if (it != series_.end()) return it->second.counter ? it->second.counter : std::make_shared<Counter>();
  auto c = std::make_shared<Counter>();
  series_.emplace(std::move(key), Entry{c, nullptr, nullptr});
  return c;
}

std::shared_ptr<Gauge> Set::GetOrCreateGauge(const std::string& name, std::function<double()> fn) {
  auto key = KeyOf(name);
  std::lock_guard lock(mu_);
  auto it = series_.find(key);
  if (it != series_.end()) {
    // A gauge found under the name keeps its own value function, and the fn passed in is dropped.
    return it->second.gauge ? it->second.gauge : std::make_shared<Gauge>(std::move(fn));
  }
  auto g = fn ? std::make_shared<Gauge>(std::move(fn)) : std::make_shared<Gauge>();
  series_.emplace(std::move(key), Entry{nullptr, g, nullptr});
  return g;
}

std::shared_ptr<Histogram> Set::GetOrCreateHistogram(const std::string& name, const std::vector<double>& upperBounds) {
  auto key = KeyOf(name);
  std::lock_guard lock(mu_);
  auto it = series_.find(key);
  if (it != series_.end()) {
    // The bounds given on a later call have no effect on a histogram that already exists.
    return it->second.histogram ? it->second.histogram : std::make_shared<Histogram>(upperBounds);
  }
  auto h = std::make_shared<Histogram>(upperBounds);
  series_.emplace(std::move(key), Entry{nullptr, nullptr, h});
  return h;
}

// Erasing drops the set's reference only. Holders of the shared pointer can go on updating the
// series, but their updates no longer reach the exposition, and a later GetOrCreate call makes a
// fresh series.
bool Set::UnregisterMetric(const std::string& name) {
  std::lock_guard lock(mu_);
  return series_.erase(KeyOf(name)) > 0;
}

void Set::ReplaceGauge(const std::string& name, std::function<double()> fn) {
  auto key = KeyOf(name);
  std::lock_guard lock(mu_);
  // Keys sort by metric name first, so the loop starts at the metric's first series and stops at
  // the next metric. Replacing "info{v=\"2\"}" removes "info{v=\"0\"}" but leaves "info_x" alone.
  for (auto it = series_.lower_bound({key.first, ""}); it != series_.end() && it->first.first == key.first;) {
    it = series_.erase(it);
  }
  auto g = fn ? std::make_shared<Gauge>(std::move(fn)) : std::make_shared<Gauge>();
  // The key is moved only now, since the loop still compared against key.first. Its place is sure
  // to be free after the erasing, so the insertion cannot be refused.
  series_.emplace(std::move(key), Entry{nullptr, g, nullptr});
}

std::vector<std::string> Set::ListMetricNames() const {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    names.reserve(series_.size());
    for (const auto& [key, e] : series_) names.push_back(key.second);
  }
  // Map order goes by metric name first and can differ from full-name order, so the copied names
  // are sorted again, after the lock is released.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// "name{labels}" with a suffix on the metric name and an extra label inside.
void AppendWithSuffix(std::string& out, const std::string& family, const std::string& full, std::string_view suffix,
                      std::string_view extraLabel) {
  out += family;
  out += suffix;
  std::string_view labels;
  // Both braces are cut off. For latency_seconds{op="get"} the name has 15 characters and the
  // whole 25, so the labels start at 16 and run for 8. The size check also keeps the subtraction
  // from wrapping below zero for a bare name.
  if (full.size() > family.size() + 1) {
    labels = std::string_view(full).substr(family.size() + 1, full.size() - family.size() - 2);
  }
  // A bare name without an extra label gets no braces at all, as in "bare_seconds_sum".
  if (labels.empty() && extraLabel.empty()) return;
  out += '{';
  out += labels;
  if (!labels.empty() && !extraLabel.empty()) out += ',';
  out += extraLabel;
  out += '}';
}

// The HELP line carries the metric name alone, as no help text is stored.
void AppendMetadata(std::string& out, const std::string& family, std::string_view type) {
  out += "# HELP ";
  out += family;
  out += "\n# TYPE ";
  out += family;
  out += ' ';
  out += type;
  out += '\n';
}

}  // namespace

void Set::WritePrometheus(std::string& out, bool exposeMetadata) const {
  std::vector<std::pair<Key, Entry>> snapshot;
  {
    std::lock_guard lock(mu_);
    // Copying the entries copies their shared pointers, so a series unregistered during the
    // writing stays alive until its lines are done.
    snapshot.assign(series_.begin(), series_.end());
  }
  // Values are read outside the lock: a value function may itself use the set.
  const std::string* lastFamily = nullptr;
  for (const auto& [key, e] : snapshot) {
    const auto& [family, full] = key;
    // Series of one metric are neighbours in the snapshot, so comparing with the previous name is
    // enough to write the metadata once per metric. The pointer stays valid because the snapshot
    // is not changed during the loop.
    if (exposeMetadata && (lastFamily == nullptr || *lastFamily != family)) {
      AppendMetadata(out, family, e.counter ? "counter" : e.gauge ? "gauge" : "histogram");
    }
    lastFamily = &family;
    if (e.counter) {
      out += full;
      out += ' ';
      out += std::to_string(e.counter->Get());
      out += '\n';
    } else if (e.gauge) {
      out += full;
      out += ' ';
      out += FormatValue(e.gauge->Get());
      out += '\n';
    } else {
      // One Read serves all lines of the histogram, so its buckets, sum and count agree even while
      // other threads call Update.
      const auto s = e.histogram->Read();
      for (size_t i = 0; i < s.cumulative.size(); ++i) {
        // cumulative is one longer than upperBounds, and the index past the last bound gets the
        // "+Inf" label.
        const std::string le =
            "le=\"" + (i < s.upperBounds.size() ? FormatValue(s.upperBounds[i]) : std::string("+Inf")) + "\"";
        AppendWithSuffix(out, family, full, "_bucket", le);
        out += ' ';
        out += std::to_string(s.cumulative[i]);
        out += '\n';
      }
      AppendWithSuffix(out, family, full, "_sum", {});
      out += ' ';
      out += FormatValue(s.sum);
      out += '\n';
      AppendWithSuffix(out, family, full, "_count", {});
      out += ' ';
      out += std::to_string(s.count);
      out += '\n';
    }
  }
}

void Registry::RegisterSet(std::shared_ptr<Set> s) {
  std::lock_guard lock(mu_);
  // A set registered twice would have its series written twice, so a repeat is ignored and the
  // first position is kept.
  if (std::find(sets_.begin(), sets_.end(), s) == sets_.end()) sets_.push_back(std::move(s));
}

// An exposition that has already copied the list may still write this set once more.
void Registry::UnregisterSet(const std::shared_ptr<Set>& s) {
  std::lock_guard lock(mu_);
  sets_.erase(std::remove(sets_.begin(), sets_.end(), s), sets_.end());
}

// The metadata switch is read once, so a change during the writing does not give a mixture.
// Working on a copy of the list lets value functions register or unregister sets without deadlock
// on mu_.
void Registry::WritePrometheus(std::string& out, bool exposeProcessMetrics) const {
  const bool meta = metadata_.load();
  std::vector<std::shared_ptr<Set>> sets;
  {
    std::lock_guard lock(mu_);
    sets = sets_;
  }
  default_->WritePrometheus(out, meta);
  for (const auto& s : sets) s->WritePrometheus(out, meta);
  if (exposeProcessMetrics) WriteProcessMetrics(out, meta);
}

// The object is not destroyed at exit, so code that still runs during shutdown can use it. The
// first call builds it, and concurrent first calls wait for that.
Registry& DefaultRegistry() {
  static Registry* r = new Registry();  // lives for the whole process
  return *r;
}

namespace {

void AppendProcessLine(std::string& out, bool meta, const char* name, const char* type, double v) {
  if (meta) AppendMetadata(out, name, type);
  out += name;
  out += ' ';
  out += FormatValue(v);
  out += '\n';
}

}  // namespace

void WriteProcessMetrics(std::string& out, bool exposeMetadata) {
  // /proc/self/stat: fields after the parenthesised command name.
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name may itself contain spaces and parentheses, so the last closing one marks its
  // end. Without any, the file could not be read as expected and no process figure is written.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  // f[0] is field 3 (state); utime=14, stime=15, num_threads=20, starttime=22, vsize=23, rss=24.
  auto field = [&](int n) -> double {
    // The pid and the command name were cut off, hence the shift by three: utime, field 14, is
    // f[11]. A field that is absent reads as 0.
    size_t i = static_cast<size_t>(n - 3);
    return i < f.size() ? std::strtod(f[i].c_str(), nullptr) : 0;
  };
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  double bootTime = 0;
  {
    std::ifstream procStat("/proc/stat");
    for (std::string line; std::getline(procStat, line);) {
      if (line.rfind("btime ", 0) == 0) bootTime = std::strtod(line.c_str() + 6, nullptr);
    }
  }
  double openFds = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      // Skips the "." and ".." entries, which are not descriptors.
      if (e->d_name[0] != '.') openFds++;
    }
    closedir(d);
    openFds--;  // the descriptor of this listing
  }
  // Zeroed first, so a failed call reports a limit of 0 instead of stray memory.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);

  // CPU times come in clock ticks: at 100 ticks per second, 250 ticks are 2.5 seconds.
  const double utime = field(14) / ticks, stime = field(15) / ticks;
  AppendProcessLine(out, exposeMetadata, "process_cpu_seconds_system_total", "counter", stime);
  AppendProcessLine(out, exposeMetadata, "process_cpu_seconds_total", "counter", utime + stime);
  AppendProcessLine(out, exposeMetadata, "process_cpu_seconds_user_total", "counter", utime);
  AppendProcessLine(out, exposeMetadata, "process_max_fds", "gauge", static_cast<double>(lim.rlim_cur));
  AppendProcessLine(out, exposeMetadata, "process_num_threads", "gauge", field(20));
  AppendProcessLine(out, exposeMetadata, "process_open_fds", "gauge", openFds);
  // The kernel gives rss in pages, so it is multiplied by the page size, whereas vsize below is
  // already in bytes.
  AppendProcessLine(out, exposeMetadata, "process_resident_memory_bytes", "gauge", field(24) * page);
  // starttime counts ticks since boot. With a boot time of 1000 and 12345 ticks at 100 per second,
  // the sum 1123.45 is written as 1123.
  AppendProcessLine(out, exposeMetadata, "process_start_time_seconds", "gauge",
                    std::floor(bootTime + field(22) / ticks));
  AppendProcessLine(out, exposeMetadata, "process_virtual_memory_bytes", "gauge", field(23));
}

}  // namespace vexo::metrics
