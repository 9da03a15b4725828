/*
 * The tests build registries and sets of their own and compare the exposition text, exactly for
 * fixed series and by plausible ranges for the process figures. Two of them run a writer thread
 * against repeated expositions to check that series can be added, removed and replaced meanwhile.
 * None uses the process-wide registry, so no series leaks from one test into another.
 */
#include "src/metrics/registry.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vexo::metrics {
namespace {

TEST(Registry, ExpositionOfEveryKindIsExact) {
  Registry r;
  auto& s = r.Default();
  // The escaped quote is part of the name the caller built, and the expected text shows it coming
  // out unchanged.
  s.GetOrCreateCounter("jobs_total{kind=\"a\\\"b\"}")->Add(3);
  s.GetOrCreateCounter("jobs_total{kind=\"plain\"}")->Inc();
  s.GetOrCreateGauge("temperature")->Set(21.5);
  s.GetOrCreateGauge("ratio{x=\"1\"}", [] { return 0.25; });
  // The four updates fill the buckets with 2, 0, 1 and 1, which the exposition shows as running
  // totals 2, 2, 3 and 4. The sum is 0.05 + 0.1 + 2 + 30 = 32.15.
  auto h = s.GetOrCreateHistogram("latency_seconds{op=\"get\"}", {0.1, 1, 2.5});
  h->Update(0.05);
  h->Update(0.1);  // on a bound: counted in that bucket
  h->Update(2);
  h->Update(30);
  s.GetOrCreateHistogram("bare_seconds", {1})->Update(0.5);
  auto extra = std::make_shared<Set>();
  extra->GetOrCreateGauge("extra_info{v=\"x\"}")->Set(1);
  r.RegisterSet(extra);

  std::string out;
  r.ExposeMetadata(false);
  r.WritePrometheus(out, false);
  // Series were created in another order than they are written. extra_info comes last although it
  // sorts before jobs_total, because sorting happens within a set and the default set goes first.
  EXPECT_EQ(out,
            "bare_seconds_bucket{le=\"1\"} 1\n"
            "bare_seconds_bucket{le=\"+Inf\"} 1\n"
            "bare_seconds_sum 0.5\n"
            "bare_seconds_count 1\n"
            "jobs_total{kind=\"a\\\"b\"} 3\n"
            "jobs_total{kind=\"plain\"} 1\n"
            "latency_seconds_bucket{op=\"get\",le=\"0.1\"} 2\n"
            "latency_seconds_bucket{op=\"get\",le=\"1\"} 2\n"
            "latency_seconds_bucket{op=\"get\",le=\"2.5\"} 3\n"
            "latency_seconds_bucket{op=\"get\",le=\"+Inf\"} 4\n"
            "latency_seconds_sum{op=\"get\"} 32.15\n"
            "latency_seconds_count{op=\"get\"} 4\n"
            "ratio{x=\"1\"} 0.25\n"
            "temperature 21.5\n"
            "extra_info{v=\"x\"} 1\n");

  out.clear();
  r.ExposeMetadata(true);
  r.UnregisterSet(extra);
  r.WritePrometheus(out, false);
  // The 70 characters are the 20 of the HELP line, the 30 of the TYPE line and the 20 that open
  // the first bucket line, newlines included.
  EXPECT_EQ(out.substr(0, 70), "# HELP bare_seconds\n# TYPE bare_seconds histogram\nbare_seconds_bucket{");
  // A single TYPE line directly followed by both series shows that metadata is written per metric,
  // not per series.
  EXPECT_NE(out.find("# TYPE jobs_total counter\njobs_total{kind=\"a\\\"b\"} 3\njobs_total{kind=\"plain\"} 1\n"),
            std::string::npos);
  EXPECT_NE(out.find("# TYPE temperature gauge\ntemperature 21.5\n"), std::string::npos);
  EXPECT_EQ(out.find("extra_info"), std::string::npos);
}

TEST(Registry, RemovalAndFindOrMake) {
  Set s;
  auto c = s.GetOrCreateCounter("a{x=\"1\"}");
  c->Inc();
  // Comparing the pointers proves that the second call found the same counter and did not make an
  // equal one.
  EXPECT_EQ(s.GetOrCreateCounter("a{x=\"1\"}"), c);
  // Another kind under a taken name gets a detached series; the set is unchanged.
  auto g = s.GetOrCreateGauge("a{x=\"1\"}");
  g->Set(7);
  EXPECT_EQ(s.ListMetricNames(), std::vector<std::string>{"a{x=\"1\"}"});
  EXPECT_TRUE(s.UnregisterMetric("a{x=\"1\"}"));
  EXPECT_FALSE(s.UnregisterMetric("a{x=\"1\"}"));
  std::string out;
  s.WritePrometheus(out);
  EXPECT_EQ(out, "");
  c->Inc();  // a caller holding a removed series is safe
}

TEST(Registry, ValueTextsAndProcessFigures) {
  EXPECT_EQ(FormatValue(1), "1");
  EXPECT_EQ(FormatValue(1e6), "1e+06");
  EXPECT_EQ(FormatValue(0.005), "0.005");
  EXPECT_EQ(FormatValue(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(FormatValue(std::nan("")), "NaN");
  Registry r;
  r.ExposeMetadata(false);
  std::string out;
  // The default set is empty, so all of the output comes from the process figures.
  r.WritePrometheus(out, true);
  EXPECT_NE(out.find("process_resident_memory_bytes "), std::string::npos) << out;
  EXPECT_NE(out.find("process_open_fds "), std::string::npos);
}

// The process figures are this process's own: resident size from the kernel's
// resident page count (not the far larger virtual size), its threads and
// descriptors, and a start time in the past.
TEST(Registry, ProcessFiguresArePlausible) {
  std::vector<char> held(32 << 20, 1);  // 32 MiB touched: resident for sure
  std::atomic<bool> release{false};
  // The thread must live through the exposition for the thread count to reach 2, so it is released
  // only after WritePrometheus returns.
  std::thread extra([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  Registry r;
  r.ExposeMetadata(false);
  std::string out;
  r.WritePrometheus(out, true);
  release = true;
  extra.join();
  auto value = [&](const std::string& name) {
    // The leading newline and trailing space make the whole name match, not a part of a longer
    // one. The very first line of the output has no newline before it and cannot be found this
    // way; none of the names looked up below stands there.
    const size_t at = out.find("\n" + name + " ");
    EXPECT_NE(at, std::string::npos) << name << " in\n" << out;
    return at == std::string::npos ? -1.0 : std::strtod(out.c_str() + at + name.size() + 2, nullptr);
  };
  long pages = 0, residentPages = 0;
  {
    std::ifstream statm("/proc/self/statm");
    // The first two numbers of statm are the total and the resident size, both in pages.
    statm >> pages >> residentPages;
  }
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  const double resident = value("process_resident_memory_bytes");
  const double virt = value("process_virtual_memory_bytes");
  EXPECT_GE(resident, static_cast<double>(held.size()));
  EXPECT_LT(resident, virt) << "resident, not virtual";
  // The two readings are taken at different moments, so a factor of two either way is allowed. A
  // value left in pages or multiplied twice would still fall far outside.
  EXPECT_LE(resident, 2.0 * residentPages * page);
  EXPECT_GE(resident, 0.5 * residentPages * page);
  EXPECT_GE(value("process_num_threads"), 2);
  // Counts on standard input, output and error being open.
  EXPECT_GE(value("process_open_fds"), 3);
  const double start = value("process_start_time_seconds");
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 7 * 24 * 3600);
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
}

TEST(Registry, ExpositionRunsAlongsideUpdates) {
  Registry r;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      const std::string name = "s{i=\"" + std::to_string(i % 50) + "\"}";
      r.Default().GetOrCreateCounter(name)->Inc();
      // Every seventh step removes a counter just used, so the map shrinks and grows under the
      // running expositions.
      if (i % 7 == 0) r.Default().UnregisterMetric(name);
      r.Default().GetOrCreateHistogram("h", {1})->Update(i);
    }
    stop = true;
  });
  int rounds = 0;
  // The second condition guarantees at least one exposition even if the writer finishes before the
  // loop begins.
  while (!stop || rounds == 0) {
    std::string out;
    r.WritePrometheus(out, false);
    ++rounds;
  }
  writer.join();
  std::string out;
  r.WritePrometheus(out, false);
  // The histogram is not unregistered by the writer, so all 2000 updates must be counted, whatever
  // happened to the counters.
  EXPECT_NE(out.find("h_count 2000\n"), std::string::npos);
}

// A scrape taken while the series of a metric is replaced sees exactly one of
// them: the old one or the new one, never none and never both.
TEST(Registry, AReplacedGaugeIsNeverMissingFromTheExposition) {
  Registry r;
  // One series has to exist before the writer starts, or the first scrape could rightly find none.
  r.Default().ReplaceGauge("info{v=\"0\"}", [] { return 1.0; });
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 1; i <= 20000; ++i) {
      r.Default().ReplaceGauge("info{v=\"" + std::to_string(i % 3) + "\"}", [] { return 1.0; });
    }
    stop = true;
  });
  int rounds = 0, wrong = 0;
  while (!stop || rounds == 0) {
    std::string out;
    r.WritePrometheus(out, false);
    size_t series = 0;
    // Counts series lines only: the HELP and TYPE lines name the metric without a brace after it.
    for (size_t at = out.find("info{"); at != std::string::npos; at = out.find("info{", at + 1)) ++series;
    if (series != 1) ++wrong;
    ++rounds;
  }
  writer.join();
  EXPECT_EQ(wrong, 0) << "of " << rounds << " scrapes";
  std::string out;
  r.WritePrometheus(out, false);
  // The last step is i = 20000, and 20000 % 3 is 2, so this label must be the one left.
  EXPECT_NE(out.find("info{v=\"2\"} 1\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace vexo::metrics
