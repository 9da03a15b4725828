/*
 * Asks the camera's record list for recordings and turns the XML answer into Recording records.
 * Option functions edit a default Options, toQuery makes query parameters of the result, and
 * ListOnCamera sends one request whose answer DecodeRecordings reads. The helpers of Source choose
 * options and call the virtual List, so another source can reuse the newest and oldest lookups.
 * Sorting, filtering and limiting are asked for in the query; the list is not sorted, filtered by
 * query or cut here.
 */
#include "src/infrastructure/recordings/recordings.h"

#include <chrono>
#include <string_view>

#include "lib/camlib/vapix/operations.h"
#include "lib/platform/format/format.h"
#include "lib/platform/format/timefmt.h"
#include "src/interface/options/options.h"
#include "lib/platform/xml/xml.h"

namespace vexo::recordings {

namespace {

// An RFC 3339 time stamp as Unix milliseconds (parts below the millisecond
// dropped); empty gives 0.
std::optional<int64_t> Millis(const std::string& text) {
  // A recording still being written has no stop time. It has to give 0 here, since nullopt makes
  // DecodeRecordings drop the recording.
  if (text.empty()) return int64_t{0};
  auto t = format::ParseRFC3339(text);
  if (!t) return std::nullopt;
  // floor rounds towards the earlier millisecond, also before 1970: a fraction of .1239 s counts
  // as 123 ms.
  return std::chrono::floor<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

}  // namespace

devicerequester::RequestOptions Options::toQuery() const {
  devicerequester::RequestOptions q;
  if (!ListEntity.empty()) q.push_back(interface_options::Query("listentity", ListEntity));
  if (!RecordingID.empty()) q.push_back(interface_options::Query("recordingid", RecordingID));
  // Zero means no limit and leaves the parameter out; a negative number is sent as it stands.
  if (MaxResults != 0) q.push_back(interface_options::Query("maxnumberofresults", std::to_string(MaxResults)));
  if (!SortOrder.empty()) q.push_back(interface_options::Query("sortorder", SortOrder));
  if (!EventId.empty()) q.push_back(interface_options::Query("eventid", EventId));
  if (!Source.empty()) q.push_back(interface_options::Query("source", Source));
  return q;
}

Option WithSortOrder(std::string order) {
  // The text is captured by value, so the option stays valid after the caller's string is gone and
  // can be applied more than once.
  return [order = std::move(order)](Options& o) { o.SortOrder = order; };
}
Option WithMaxResults(int64_t n) {
  return [n](Options& o) { o.MaxResults = n; };
}
Option WithEventId(std::string eventID) {
  return [eventID = std::move(eventID)](Options& o) { o.EventId = eventID; };
}
Option WithSource(std::string source) {
  return [source = std::move(source)](Options& o) { o.Source = source; };
}

errors::Result<RecordingsInfo> DecodeRecordings(const pugi::xml_node& root) {
  // A wrong root element is an error instead of an empty list, so an unrelated XML answer is not
  // taken for a camera without recordings.
  if (xml::LocalName(root.name()) != "root") {
    return errors::Fail(
        errors::Error::New(Sprintf("expected element type <root> but have <%s>", std::string(root.name()))));
  }
  RecordingsInfo info;
  const pugi::xml_node list = xml::Child(root, "recordings");
  for (const auto& r : list.children()) {
    // pugixml also lists text and comments as children, so the node type is checked along with the
    // name.
    if (r.type() != pugi::node_element || xml::LocalName(r.name()) != "recording") continue;
    auto start = Millis(xml::Attr(r, "starttime"));
    // A time that cannot be parsed costs this one recording; the rest of the list is still
    // returned.
    if (!start) continue;
    auto stop = Millis(xml::Attr(r, "stoptime"));
    if (!stop) continue;
    const pugi::xml_node video = xml::Child(r, "video");
    Recording rec;
    rec.StartTime = *start;
    rec.EndTime = *stop;
    rec.Status = xml::Attr(r, "recordingstatus");
    rec.FrameRate = xml::Attr(video, "framerate");
    rec.Resolution = xml::Attr(video, "resolution");
    rec.Width = xml::Attr(video, "width");
    rec.Height = xml::Attr(video, "height");
    rec.Source = xml::Attr(r, "source");
    info.Recordings.push_back(std::move(rec));
  }
  return info;
}

namespace {

// Options run in the given order on the defaults, so the later of two that set the same field
// wins. Without WithMaxResults the limit stays 1.
Options Apply(const std::vector<Option>& opts) {
  Options o;
  for (const auto& opt : opts) opt(o);
  return o;
}

// Both the free functions and CameraSource end here, so they share one query format and the same
// error texts.
errors::Result<RecordingsInfo> ListOnCamera(const Context& ctx, devicerequester::Requester& req, const Options& o) {
  RecordingsInfo info;
  auto reply = req.Request(ctx, vapix::kRecordList.Method, req.URL({std::string(vapix::kRecordList.Path)}), std::nullopt,
                           devicerequester::Target::XML([&info](const pugi::xml_node& root) -> errors::Result<void> {
                             // Writes to the local info by reference, so the callback has to run
                             // before Request returns.
                             auto decoded = DecodeRecordings(root);
                             if (!decoded) return errors::Fail(decoded.error());
                             info = std::move(*decoded);
                             return {};
                           }).OnlyStatus(200),
                           o.toQuery());
  if (reply.Err) {
    // The joined error holds the bare cause first, then the same cause with the status code. For
    // an unexpected success status such as 202 there is no cause, and the second form stands
    // alone.
    std::vector<errors::Error> members;
    if (devicerequester::UnexpectedStatus(reply)) {
      // A success status other than 200 carries no cause of its own.
      members.push_back(Errorf("failed to get recordings info via Vapix API [Code=%d]: %s", reply.Status,
                               "unexpected status"));
    } else {
      members.push_back(reply.Err);
      members.push_back(Errorf("failed to get recordings info via Vapix API [Code=%d]: %w", reply.Status, reply.Err));
    }
    return errors::Fail(errors::Error::Join(std::move(members)));
  }
  return info;
}

class CameraSource : public Source {
 public:
  errors::Result<std::vector<Recording>> List(const Context& ctx, devicerequester::Requester& req,
                                              const Options& query) override {
    auto info = ListOnCamera(ctx, req, query);
    if (!info) return errors::Fail(info.error());
    return std::move(info->Recordings);
  }
};

}  // namespace

std::shared_ptr<Source> Camera() {
  // Created on the first call, once even with concurrent callers. One instance can serve every
  // caller because CameraSource has no fields.
  static const std::shared_ptr<Source> camera = std::make_shared<CameraSource>();
  return camera;
}

// Takes the front of the list as the source ordered it; which recording that is depends on the
// sort order in opts. No match is a success with an empty record, so callers tell it apart with
// Empty().
errors::Result<Recording> Source::First(const Context& ctx, devicerequester::Requester& req,
                                        const std::vector<Option>& opts) {
  auto list = List(ctx, req, Apply(opts));
  if (!list) return errors::Fail(list.error());
  if (list->empty()) return Recording{};
  return list->front();
}

// The limit goes out as part of the query. A maxResults of 0 drops the parameter and so asks for
// every match.
errors::Result<std::vector<Recording>> Source::OfRule(const Context& ctx, devicerequester::Requester& req,
                                                      const std::string& rule, const std::string& sortOrder,
                                                      int64_t maxResults) {
  return List(ctx, req, Apply({WithEventId(rule), WithSortOrder(sortOrder), WithMaxResults(maxResults)}));
}

errors::Result<Recording> Source::NewestOfRule(const Context& ctx, devicerequester::Requester& req,
                                               const std::string& rule) {
  // Descending order puts the newest first, so a limit of 1 is enough for First to find it.
  return First(ctx, req, {WithEventId(rule), WithSortOrder("descending"), WithMaxResults(1)});
}

errors::Result<Recording> Source::Newest(const Context& ctx, devicerequester::Requester& req) {
  return First(ctx, req, {WithSortOrder("descending"), WithMaxResults(1)});
}

errors::Result<Recording> Source::Oldest(const Context& ctx, devicerequester::Requester& req,
                                         const std::string& source) {
  // An empty source is left out by toQuery, which widens the search to the whole camera.
  return First(ctx, req, {WithSource(source), WithSortOrder("ascending"), WithMaxResults(1)});
}

// With no options the default limit of 1 still applies, despite the list result; pass
// WithMaxResults(0) to ask for the whole list.
errors::Result<RecordingsInfo> GetRecordings(const Context& ctx, devicerequester::Requester& req,
                                             const std::vector<Option>& opts) {
  return ListOnCamera(ctx, req, Apply(opts));
}

errors::Result<Recording> GetRecording(const Context& ctx, devicerequester::Requester& req,
                                       const std::vector<Option>& opts) {
  return Camera()->First(ctx, req, opts);
}

errors::Result<Recording> GetNewestRecording(const Context& ctx, devicerequester::Requester& req) {
  return Camera()->Newest(ctx, req);
}

errors::Result<Recording> GetOldestRecording(const Context& ctx, devicerequester::Requester& req,
                                             const std::string& source) {
  return Camera()->Oldest(ctx, req, source);
}

}  // namespace vexo::recordings
