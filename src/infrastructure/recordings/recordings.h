// The camera's recording list: which recordings it keeps on its storage, with
// their times in Unix milliseconds. Stateless: every call is one request through
// the requester the caller passes, bound to the caller's context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/interface/devicerequester/devicerequester.h"

namespace vexo::recordings {

// The query of one listing. Fields are sent when not empty (MaxResults: not zero).
struct Options {
  std::string SortOrder;                 // "sortorder"
  std::string RecordingID = "all";       // "recordingid"
  int64_t MaxResults = 1;                // "maxnumberofresults"
  std::string EventId;                   // "eventid"
  std::string ListEntity = "recording";  // "listentity"
  std::string Source;                    // "source"

  // One query option per field to send, in the order listentity, recordingid,
  // maxnumberofresults, sortorder, eventid, source (the requester sorts keys).
  devicerequester::RequestOptions toQuery() const;
};

// Changes one field of an Options record.
using Option = std::function<void(Options&)>;

Option WithSortOrder(std::string order);  // "descending" (newest first) or "ascending"
Option WithMaxResults(int64_t n);
Option WithEventId(std::string eventID);  // the channel's recording rule name
Option WithSource(std::string source);    // camera number (channel index + 1) as text

// One listed recording; every field zero or empty means "no recording". The one
// record of a recording that every reader shares.
struct Recording {
  int64_t StartTime = 0;  // Unix ms
  int64_t EndTime = 0;    // Unix ms; 0 while the recording is written
  std::string Status;     // "recording" while written
  std::string FrameRate;
  std::string Resolution;  // "1920x1080"
  std::string Width;
  std::string Height;
  std::string Source;  // camera number
  bool operator==(const Recording&) const = default;
  bool Empty() const { return *this == Recording{}; }
};

struct RecordingsInfo {
  std::vector<Recording> Recordings;  // "recordings", in the camera's order
};

// Where the readers of recordings (the capabilities manager, the health checks,
// the status page, the compatibility report) get them: the camera's list
// (Camera()) in the agent, a test's own list in tests.
class Source {
 public:
  virtual ~Source() = default;
  // The recordings that match the query, in the source's order.
  virtual errors::Result<std::vector<Recording>> List(const Context& ctx, devicerequester::Requester& req,
                                                      const Options& query) = 0;

  // The first recording of the list the options make (applied in order on the
  // defaults), or the empty record when none matched.
  errors::Result<Recording> First(const Context& ctx, devicerequester::Requester& req,
                                  const std::vector<Option>& opts = {});
  // At most maxResults recordings of one recording rule (the event id), sorted
  // as asked.
  errors::Result<std::vector<Recording>> OfRule(const Context& ctx, devicerequester::Requester& req,
                                                const std::string& rule, const std::string& sortOrder,
                                                int64_t maxResults);
  // The newest recording of one recording rule.
  errors::Result<Recording> NewestOfRule(const Context& ctx, devicerequester::Requester& req, const std::string& rule);
  // The newest recording of the camera.
  errors::Result<Recording> Newest(const Context& ctx, devicerequester::Requester& req);
  // The oldest recording of one camera source (camera number as text; empty: any).
  errors::Result<Recording> Oldest(const Context& ctx, devicerequester::Requester& req, const std::string& source);
};

// The camera's recording list (GetRecordings) as a Source; one for the process.
std::shared_ptr<Source> Camera();

// The recordings that match the options (applied in order on the defaults).
errors::Result<RecordingsInfo> GetRecordings(const Context& ctx, devicerequester::Requester& req,
                                             const std::vector<Option>& opts = {});
// The first recording of GetRecordings, or the empty record when none matched.
errors::Result<Recording> GetRecording(const Context& ctx, devicerequester::Requester& req,
                                       const std::vector<Option>& opts = {});
// The newest recording of the camera.
errors::Result<Recording> GetNewestRecording(const Context& ctx, devicerequester::Requester& req);
// The oldest recording of one camera source (camera number as text; empty: any).
errors::Result<Recording> GetOldestRecording(const Context& ctx, devicerequester::Requester& req,
                                             const std::string& source);

// Decodes the list answer's root element ("root").
errors::Result<RecordingsInfo> DecodeRecordings(const pugi::xml_node& root);

}  // namespace vexo::recordings
