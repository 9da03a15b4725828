/*
 * Answers the device status requests, each with a JSON body holding the data, a short summary for
 * display and the status code. A handler gathers a record through the status functions, derives
 * the summary from it and ends in Answer, often by way of Common, which logs an error and picks
 * the failure status. The camera requester may be null, and the handlers that use it check for
 * that themselves. The identity handle can be set later, from another thread, so it is reached
 * only under its mutex.
 */
#include "src/controller/device_status_controller.h"

#include <charconv>

#include "lib/httpx/httpx.h"
#include "lib/platform/format/format.h"
#include "lib/platform/gojson/gojson.h"
#include "lib/platform/strings/strings.h"
#include "src/logger/logger.h"

namespace vexo::controller {

namespace {

using nlohmann::ordered_json;

// The code is sent twice, as the HTTP status and in the body. ordered_json keeps insertion order,
// so the keys go out as data, status, code.
void Answer(http::ResponseWriter& w, int code, ordered_json data, const std::string& summary) {
  ordered_json body;
  body["data"] = std::move(data);
  body["status"] = summary;
  body["code"] = code;
  httpx::RespondJSON(w, code, body);
}

// The common form: the record with the failure status, or 200 and the summary.
void Common(http::ResponseWriter& w, const char* warning, const ordered_json& data, const errors::Error& err,
            const std::string& okSummary, int failCode, const std::string& failSummary) {
  // The record is sent with a failure too, so the client still gets whatever it holds.
  if (err) {
    logger::Warn(warning, {logger::String("resp", gojson::Marshal(data)), logger::Err(err)});
    Answer(w, failCode, data, failSummary);
    return;
  }
  Answer(w, 200, data, okSummary);
}

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// A null jobBroker is replaced by a new one, so jobsInfoHandler can dereference it without a
// check.
DeviceStatusController::DeviceStatusController(std::shared_ptr<claims::Gatherer> claimCheck,
                                               std::shared_ptr<devicerequester::Requester> requester,
                                               std::optional<utils::BasicDeviceInformation> basicDeviceInfo,
                                               std::shared_ptr<jobmonitor::Broker> jobBroker, status::Sources sources)
    : onboarding_(std::move(claimCheck)),
      requester_(std::move(requester)),
      basicDeviceInfo_(std::move(basicDeviceInfo)),
      jobBroker_(jobBroker ? std::move(jobBroker) : jobmonitor::NewBroker()),
      sources_(std::move(sources)) {}

void DeviceStatusController::SetAuthHandle(std::shared_ptr<identity::Auth> auth) {
  std::lock_guard lk(authMu_);
  authHandle_ = std::move(auth);
}

// Returns a copy of the pointer taken under the lock, so a handler keeps its Auth alive even if
// SetAuthHandle replaces it meanwhile.
std::shared_ptr<identity::Auth> DeviceStatusController::authHandle() const {
  std::lock_guard lk(authMu_);
  return authHandle_;
}

void DeviceStatusController::deviceInfoHandler(http::ResponseWriter& w, http::Request& req) {
  // Absent basic device information is passed on as a null pointer.
  auto [info, err] = status::GetDeviceInfo(req.ctx, onboarding_.get(), basicDeviceInfo_ ? &*basicDeviceInfo_ : nullptr,
                                           jobBroker_.get(), sources_);
  Common(w, "failed to retrieve all device info", status::ToJSON(info), err, status::TitleCase(info.State), 500,
         "Error");
}

void DeviceStatusController::hardwareInfoHandler(http::ResponseWriter& w, http::Request& req) {
  if (!requester_) {
    Answer(w, 500, ordered_json::object(), "Unknown");
    return;
  }
  auto [info, err] = status::GetHardwareInfo(req.ctx, *requester_, sources_);
  // On failure the summary is the SD card's status, not a plain "Error" as in the other handlers.
  Common(w, "failed to retrieve all hardware info", status::ToJSON(info), err, "OK", 500, info.SDCardInfo_.Status);
}

void DeviceStatusController::networkInfoHandler(http::ResponseWriter& w, http::Request& req) {
  if (!requester_) {
    Answer(w, 500, status::ToJSON(status::NetworkInfo{}), "Error");
    return;
  }
  auto [info, err] = status::GetNetworkInfo(req.ctx, *requester_);
  // Both values must be "true" in any letter case. If the query succeeds but either is not, the
  // answer is still 200, with "Error" as its summary.
  bool healthy = Upper(info.Enabled) == "TRUE" && Upper(info.NTPSynchronized) == "TRUE";
  Common(w, "failed to retrieve all network info", status::ToJSON(info), err, healthy ? "OK" : "Error", 500, "Error");
}

void DeviceStatusController::identityInfoHandler(http::ResponseWriter& w, http::Request&) {
  auto auth = authHandle();
  // Until SetAuthHandle has supplied a handle the answer is 503, which tells "not ready yet" apart
  // from a failed lookup (500).
  if (!auth) {
    logger::Warn("Identity handler not yet created");
    Answer(w, 503, ordered_json::object(), "Unavailable");
    return;
  }
  auto info = status::GetIdentityInfo(*auth);
  if (!info) {
    Common(w, "failed to retrieve identity info", status::ToJSON(status::IdentityInfo{}), info.error(), "", 500,
           "Error");
    return;
  }
  // A clock given in the sources takes precedence, so the expiry limits can be checked against a
  // fixed time.
  const auto now = sources_.now ? sources_.now() : status::Clock::now();
  const auto day = std::chrono::hours(24);
  std::string summary = "Active";
  auto expiry = status::ParseIdentityTime(info->ExpiresAt);
  // The nearest limit is tested first, as each later one includes it: 10 days left gives "Expires
  // soon", 45 days "Missed rotation" and 90 days "Active". An expiry time that cannot be parsed
  // counts as expired.
  if (!expiry || *expiry < now) {
    summary = "Expired";
  } else if (*expiry < now + 30 * day) {
    summary = "Expires soon";
  } else if (*expiry < now + 60 * day) {
    summary = "Missed rotation";
  }
  Answer(w, 200, status::ToJSON(*info), summary);
}

void DeviceStatusController::servicesInfoHandler(http::ResponseWriter& w, http::Request& req) {
  // Two layers: the outer result holds the error, the inner optional may be empty even on success.
  // A missing requester becomes an ordinary error, so it takes the same path through Common.
  errors::Result<std::optional<std::vector<status::Service>>> list =
      requester_ ? status::GetServicesInfo(req.ctx, *requester_)
                 : errors::Fail(errors::Error::New("failed to list ACAP services: no camera requester"));
  ordered_json data;
  // Stays null on an error or an absent list; a list that is present but empty becomes an empty
  // array.
  data["services"] = nullptr;
  int running = 0, total = 0;
  if (list && *list) {
    data["services"] = ordered_json::array();
    for (const auto& s : **list) {
      data["services"].push_back(status::ToJSON(s));
      ++total;
      if (strings::ToLower(s.State) == "running") ++running;
    }
  }
  Common(w, "failed to retrieve services info", data, list ? errors::Error{} : list.error(),
         Sprintf("%d/%d Running", running, total), 500, "Error");
}

void DeviceStatusController::recordingsInfoHandler(http::ResponseWriter& w, http::Request& req) {
  int64_t limit = 5;
  if (auto q = req.url.Query(); q.Has("limit")) {
    std::string v = q.Get("limit");
    int64_t n = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole value must be a positive number in range: "10" gives 10, while "10x", "0" and "-3"
    // keep the 5.
    if (r.ec == std::errc() && r.ptr == v.data() + v.size() && n > 0) limit = n;
  }
  status::RecordingsInfo info;
  // Without a requester the answer is still 200, with the default record and the summary that
  // record gives.
  if (requester_) {
    auto got = status::GetRecordingInfo(req.ctx, *requester_, limit, sources_);
    // An empty result leaves the record's default in place.
    if (!got.recordings.empty()) info.Recordings = std::move(got.recordings);
    info.ChannelsRecording = got.channelsRecording;
    info.TotalChannels = got.totalChannels;
  }
  Answer(w, 200, status::ToJSON(info), info.Status());
}

void DeviceStatusController::jobsInfoHandler(http::ResponseWriter& w, http::Request&) {
  std::vector<status::JobInfo> jobs = status::GetJobInfo(*jobBroker_, sources_);
  int failed = 0, running = 0, complete = 0;
  // No jobs give null for the list, not an empty array.
  ordered_json list = nullptr;
  if (!jobs.empty()) list = ordered_json::array();
  for (const auto& j : jobs) {
    if (j.Status == "Failed" || j.Status == "Cancelled") ++failed;
    if (j.Status == "Running") ++running;
    if (j.Status == "Complete") ++complete;
    list.push_back(status::ToJSON(j));
  }
  const int n = static_cast<int>(jobs.size());
  // The worst state wins: of four jobs with one cancelled, two running and one complete, the
  // summary is "1/4 Failed"; without failures, running jobs come before complete ones. No jobs at
  // all give "0/0 Complete".
  std::string summary = failed > 0    ? Sprintf("%d/%d Failed", failed, n)
                        : running > 0 ? Sprintf("%d/%d In Progress", running, n)
                                      : Sprintf("%d/%d Complete", complete, n);
  ordered_json data;
  data["Jobs"] = std::move(list);
  Answer(w, 200, data, summary);
}

}  // namespace vexo::controller
