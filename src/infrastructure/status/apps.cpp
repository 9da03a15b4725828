// The services, recordings and jobs sections.
#include <algorithm>
#include <ctime>
#include <set>

#include "lib/camlib/vapix/operations.h"
#include "lib/platform/format/format.h"
#include "src/infrastructure/config/channel/channel.h"
#include "src/infrastructure/status/status.h"
#include "src/logger/logger.h"

namespace vexo::status {

namespace {

// "2025-03-07 14:05:09" in the process's local zone.
std::string LocalTime(int64_t unixMillis) {
  std::time_t tt = static_cast<std::time_t>(unixMillis / 1000);
  // Division rounds toward zero, so a negative time with a fraction needs one second less to round
  // down: -1500 ms gives -1, then -2. Whole seconds such as -2000 stay as they are.
  if (unixMillis < 0 && unixMillis % 1000 != 0) --tt;
  struct tm tm {};
  // localtime_r fills the caller's own struct, so concurrent calls share no buffer.
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// "Mar 07, 2025 2:05:09PM UTC" in the process's local zone.
std::string JobTime(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char date[32], rest[32];
  std::strftime(date, sizeof date, "%b %d, %Y", &tm);
  std::strftime(rest, sizeof rest, ":%M:%S", &tm);
  int hour = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  char zone[16];
  std::strftime(zone, sizeof zone, "%Z", &tm);
  return std::string(date) + " " + std::to_string(hour) + rest + (tm.tm_hour < 12 ? "AM" : "PM") + " " + zone;
}

}  // namespace

// Lists the camera's applications in the order of its answer. Results are collected by the decoder
// while the request runs, and are returned only when no error came back and a "reply" root was
// seen.
errors::Result<std::vector<Service>> GetAcapsServicesStatus(const Context& ctx, Requester& req) {
  std::vector<Service> out;
  bool sawReply = false;
  auto reply = req.Request(ctx, vapix::kApplicationsList.Method, req.URL({std::string(vapix::kApplicationsList.Path)}),
                           std::nullopt,
                           devicerequester::Target::XML([&](const pugi::xml_node& root) -> errors::Result<void> {
                             if (std::string_view(root.name()) != "reply") {
                               return errors::Fail(errors::Error::New(
                                   Sprintf("expected element type <reply> but have <%s>", root.name())));
                             }
                             // Tells a valid but empty list from an answer that was never decoded;
                             // both leave the output empty.
                             sawReply = true;
                             for (auto app : root.children("application")) {
                               Service s;
                               s.Name = app.attribute("NiceName").value();
                               s.State = app.attribute("Status").value();
                               // State and Status both carry the camera's one "Status" attribute.
                               s.Status = s.State;
                               s.Version = app.attribute("Version").value();
                               out.push_back(std::move(s));
                             }
                             return errors::Ok();
                           }));
  errors::Error err = reply.Err;
  // A request error takes precedence; this one covers an answer that brought neither an error nor
  // a decoded root.
  if (!err && !sawReply) err = errors::Error::New(Sprintf("unexpected answer with status %d", reply.Status));
  if (err) return errors::Fail(Errorf("failed to list ACAP applications error: %v", err));
  return out;
}

// Keeps three outcomes apart: an error when the listing failed, an empty optional when there are
// no applications, and otherwise a list with at least one entry.
errors::Result<std::optional<std::vector<Service>>> GetServicesInfo(const Context& ctx, Requester& req) {
  auto list = GetAcapsServicesStatus(ctx, req);
  if (!list) return errors::Fail(Errorf("failed to list ACAP services: %w", list.error()));
  if (list->empty()) return std::optional<std::vector<Service>>();
  return std::optional<std::vector<Service>>(std::move(*list));
}

// Gives each rule name once, in the order the store lists its configurations. A null store, a
// store without an answer and configurations without names all lead to the default name, so the
// result is never empty.
std::vector<std::string> recordingRuleNames(const channel::RecordingStore* store) {
  std::vector<std::string> names;
  if (auto all = store ? store->GetAll() : std::nullopt) {
    std::set<std::string> seen;
    for (const auto& [id, rc] : *all) {
      // insert reports false for a name already seen, so channels that share a rule yield it once.
      if (rc.RecordingRuleName.empty() || !seen.insert(rc.RecordingRuleName).second) continue;
      names.push_back(rc.RecordingRuleName);
    }
  }
  if (names.empty()) names.push_back("VELMORA-RECORD-always");
  return names;
}

// Puts running recordings before finished ones, each group newest first, and cuts the whole to the
// limit. With a limit of 3, two active and five others give both active ones and the newest other;
// with a limit of 1, only the newest active one remains.
std::vector<RecordingInfo> buildRecordingsList(std::vector<RecordingInfo> active, std::vector<RecordingInfo> other,
                                               int64_t limit) {
  // Start times are compared as text. This works because LocalTime writes the year first and pads
  // each part to a fixed width.
  auto newestFirst = [](const RecordingInfo& a, const RecordingInfo& b) { return a.StartTime > b.StartTime; };
  std::sort(active.begin(), active.end(), newestFirst);
  std::sort(other.begin(), other.end(), newestFirst);
  // A negative limit becomes 0 before the cast, which would otherwise turn it into a huge size.
  size_t lim = limit < 0 ? 0 : static_cast<size_t>(limit);
  if (active.size() > lim) active.resize(lim);
  for (size_t i = 0; active.size() < lim && i < other.size(); ++i) active.push_back(std::move(other[i]));
  return active;
}

RecordingsResult GetRecordingInfo(const Context& ctx, Requester& req, int64_t limit, const Sources& src) {
  RecordingsResult out;
  std::vector<RecordingInfo> active, other;
  // A rule source supplied by the caller takes the place of the names from the stored
  // configurations.
  std::vector<std::string> rules =
      src.recordingRules ? src.recordingRules() : recordingRuleNames(src.recordingConfigs.get());
  for (const auto& rule : rules) {
    if (!src.recordings) {
      logger::Debug("recordings listing not available", {logger::String("rule", rule)});
      continue;
    }
    // The limit applies to each rule here and again to the merged list below, so several rules
    // together may bring more entries than are kept.
    auto list = src.recordings->OfRule(ctx, req, rule, "descending", limit);
    if (!list) {
      logger::Warn("failed to get recordings for rule", {logger::String("rule", rule), logger::Err(list.error())});
      // One failed rule does not fail the section: it is logged and left out of both counts.
      continue;
    }
    bool recording = false;
    for (const auto& r : *list) {
      RecordingInfo i;
      i.StartTime = LocalTime(r.StartTime);
      // An end time of 0 means none is known, so StopTime stays unset instead of showing the
      // epoch.
      if (r.EndTime != 0) i.StopTime = LocalTime(r.EndTime);
      i.RecordingStatus = r.Status;
      i.Framerate = r.FrameRate;
      i.Resolution = r.Resolution;
      i.Channel = r.Source;
      if (r.Status == "recording") {
        recording = true;
        active.push_back(std::move(i));
      } else {
        other.push_back(std::move(i));
      }
    }
    // Counts the rules whose listing succeeded, even with no recordings in it. A rule with several
    // running recordings still adds only one to channelsRecording.
    ++out.totalChannels;
    if (recording) ++out.channelsRecording;
  }
  out.recordings = buildRecordingsList(std::move(active), std::move(other), limit);
  return out;
}

// Reports the broker's external jobs. The clock is read once, so the ages of all jobs refer to the
// same moment.
std::vector<JobInfo> GetJobInfo(jobmonitor::Broker& broker, const Sources& src) {
  const Clock::time_point now = src.now ? src.now() : Clock::now();
  struct Entry {
    JobInfo info;
    std::optional<std::chrono::seconds> started;  // to the second; none when unset
  };
  std::vector<Entry> list;
  for (const auto& name : broker.Jobs()) {
    auto job = broker.Job(name);
    // A name may have no job behind it by the time it is looked up, so the null test comes before
    // the call.
    if (!job || !job->External()) continue;
    Entry e;
    e.info.Name = name;
    // Read once, so that the number and the text agree even if the job moves on meanwhile.
    int progress = job->Progress();
    e.info.RawProgress = progress;
    e.info.Progress = std::to_string(progress) + "% done";
    e.info.Status = job->Status();
    Clock::time_point updated = job->UpdatedAt();
    // A job never changed counts its age from the zero time: the largest span.
    e.info.UpdatedAt = (updated == jobmonitor::ZeroTime
                            ? RoundedDuration(Clock::duration::max(), std::chrono::seconds(1))
                            : RoundedDuration(now - updated, std::chrono::seconds(1))) +
                       " ago";
    Clock::time_point started = job->StartedAt();
    if (started != jobmonitor::ZeroTime) {
      e.info.StartedAt = JobTime(started);
      // The start is kept as a number for sorting, because the text from JobTime begins with the
      // month's name and would not sort by time.
      e.started = std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch());
    }
    Clock::time_point finished = job->FinishedAt();
    if (finished != jobmonitor::ZeroTime) e.info.FinishedAt = JobTime(finished);
    list.push_back(std::move(e));
  }
  // Earliest start first; jobs not started yet before all others.
  std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
    // When neither job has started this gives false both ways, so they count as equal, as
    // std::sort requires. It also keeps the line below from reading an empty optional. Jobs
    // started within the same second are equal too, and their order is not fixed.
    if (!a.started || !b.started) return !a.started && b.started;
    return *a.started < *b.started;
  });
  std::vector<JobInfo> out;
  for (auto& e : list) out.push_back(std::move(e.info));
  return out;
}

}  // namespace vexo::status
