/*
 * Plays a camera's disk API around one mutex-guarded disk state. Mount, unmount and format
 * requests only start a job; the client then polls it by id, and the state changes when a poll
 * reaches a successful end. Encryption and cleanup age change the state at once. Scripted failures
 * are checked before parameters, and requests that alter the disk are logged even when they fail.
 * Route handlers capture this object, so it must outlive their use by the camera.
 */
#include "tests/fakes/camera_disks.h"

#include <algorithm>

#include "tests/fakes/encoding.h"

namespace vexo::fakes {

namespace {

constexpr const char* kDiskID = "SD_DISK";
constexpr const char* kXMLHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Shared by job starts and polls, so both have the same shape; the disk id is fixed to the one
// disk the routes accept.
Answer JobAnswer(const std::string& action, const std::string& result, const std::string& progress,
                 const std::string& id) {
  std::string body = std::string(kXMLHead) +
                     "<root xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                     "xsi:noNamespaceSchemaLocation=\"disk-job.xsd\">\n  <job" +
                     XMLAttr("action", action) + XMLAttr("diskid", kDiskID) + XMLAttr("result", result) +
                     XMLAttr("progress", progress) + XMLAttr("jobid", id) + "/>\n</root>\n";
  return Answer::Xml(std::move(body));
}

Answer BadRequest(const std::string& why) { return Answer::Text("Bad Request: " + why + "\n", 400); }

}  // namespace

CameraDisks::CameraDisks(CameraDouble& camera, DiskState initial) : state_(std::move(initial)) { Install(camera); }

DiskState CameraDisks::State() const {
  std::lock_guard lk(mu_);
  return state_;
}

void CameraDisks::SetState(DiskState s) {
  std::lock_guard lk(mu_);
  state_ = std::move(s);
}

void CameraDisks::Update(const std::function<void(DiskState&)>& change) {
  std::lock_guard lk(mu_);
  // The callback runs under the mutex, so it must work on the state it is given and not call this
  // object's methods, which would lock again.
  change(state_);
}

std::vector<std::string> CameraDisks::Operations() const {
  std::lock_guard lk(mu_);
  return ops_;
}

std::string CameraDisks::LastPassphrase() const {
  std::lock_guard lk(mu_);
  return passphrase_;
}

void CameraDisks::FailWith(const std::string& op, Answer answer) {
  std::lock_guard lk(mu_);
  failures_[op] = std::move(answer);
}

void CameraDisks::ClearFailure(const std::string& op) {
  std::lock_guard lk(mu_);
  failures_.erase(op);
  // Encryption has a second scripted answer, set by EncryptAndAnswer(), and it is cleared here
  // too. A rejection set by RejectEncryption() stays.
  if (op == kEncrypt) encrypt_answer_.reset();
}

void CameraDisks::EncryptAndAnswer(Answer answer) {
  std::lock_guard lk(mu_);
  encrypt_answer_ = std::move(answer);
}

void CameraDisks::RejectEncryption(std::string code, std::string description) {
  std::lock_guard lk(mu_);
  rejection_ = std::make_pair(std::move(code), std::move(description));
}

void CameraDisks::OnEncrypt(std::function<void(const std::string&)> hook) {
  std::lock_guard lk(mu_);
  onEncrypt_ = std::move(hook);
}

void CameraDisks::OnList(std::function<void()> hook) {
  std::lock_guard lk(mu_);
  onList_ = std::move(hook);
}

void CameraDisks::Script(const std::string& op, JobScript script) {
  std::lock_guard lk(mu_);
  scripts_[op] = std::move(script);
}

void CameraDisks::Record(std::string op) {
  std::lock_guard lk(mu_);
  ops_.push_back(std::move(op));
}

// Locks the mutex itself, so callers must not hold it. It returns a copy that stays valid if the
// script is cleared meanwhile.
std::optional<Answer> CameraDisks::Failure(const std::string& op) const {
  std::lock_guard lk(mu_);
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

// Reads the state without locking; the caller must hold the mutex.
std::string CameraDisks::ListXML() const {
  std::string disks;
  // The number of elements and the numberofdisks attribute are separate settings, so a listing can
  // disagree with itself. The first element has the SD card's id, later ones "NetworkShare", and
  // all share the other values.
  for (int i = 0; i < state_.diskElements; ++i) {
    const DiskState& s = state_;
    disks += "    <disk" + XMLAttr("diskid", i == 0 ? kDiskID : "NetworkShare") + XMLAttr("name", "") +
             XMLAttr("totalsize", std::to_string(s.totalsize)) + XMLAttr("freesize", std::to_string(s.freesize)) +
             XMLAttr("cleanuplevel", s.cleanuplevel) + XMLAttr("cleanupmaxage", s.cleanupmaxage) +
             XMLAttr("cleanuppolicy", s.cleanuppolicy) + XMLAttr("locked", s.locked) + XMLAttr("full", s.full) +
             XMLAttr("readonly", s.readonly) + XMLAttr("status", s.status) + XMLAttr("filesystem", s.filesystem) +
             XMLAttr("group", s.group) + XMLAttr("requiredfilesystem", s.requiredfilesystem) +
             XMLAttr("encryptionenabled", s.encryptionenabled) + XMLAttr("diskencrypted", s.diskencrypted) + "/>\n";
  }
  return std::string(kXMLHead) +
         "<root xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xsi:noNamespaceSchemaLocation=\"disk-list.xsd\">\n  <disks numberofdisks=\"" +
         std::to_string(state_.numberofdisks) + "\">\n" + disks + "  </disks>\n</root>\n";
}

Answer CameraDisks::StartJob(const std::string& action, const std::string& filesystem) {
  std::lock_guard lk(mu_);
  Job job;
  job.id = std::to_string(nextJob_++);
  job.action = action;
  job.filesystem = filesystem;
  auto s = scripts_.find(action);
  // The job keeps its own copy of the script, so a later Script() call affects new jobs only.
  if (s != scripts_.end()) job.script = s->second;
  jobs_[job.id] = job;
  return JobAnswer(action, "OK", "0", job.id);
}

Answer CameraDisks::PollJob(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return BadRequest("unknown job " + id);
  Job& job = it->second;
  // Progress depends on the number of polls, not on time, which keeps tests repeatable.
  ++job.polls;
  const JobScript& sc = job.script;
  // Polls count from 1, so a failAtPoll of 0 turns this off. The failure is given at that one
  // poll; further polls go on with the script.
  if (sc.failAtPoll > 0 && job.polls == sc.failAtPoll) {
    return JobAnswer(job.action, sc.failResult, sc.failProgress, job.id);
  }
  if (job.polls <= sc.polls) {
    // With sc.polls at 3, the first three polls report 25, 50 and 75 and the fourth falls through
    // to 100. The cap keeps an unfinished job below 100.
    int progress = std::min(99, job.polls * 100 / (sc.polls + 1));
    return JobAnswer(job.action, "OK", std::to_string(progress), job.id);
  }
  // Applied once per job. Otherwise polling a finished job again would overwrite state set since
  // then. A final result other than "OK" leaves the disk as it was.
  if (!job.applied && sc.finalResult == "OK") {
    Apply(job);
    job.applied = true;
  }
  return JobAnswer(job.action, sc.finalResult, "100", job.id);
}

// Writes the state without locking; PollJob() holds the mutex.
void CameraDisks::Apply(const Job& job) {
  if (job.action == "unmount") {
    state_.status = "unmounted";
  } else if (job.action == "mount") {
    state_.status = "OK";
  } else if (job.action == "format") {
    state_.filesystem = job.filesystem;
    // Enabling encryption only sets encryptionenabled; the disk counts as encrypted after the next
    // format, which copies the flag and also frees the whole disk.
    state_.diskencrypted = state_.encryptionenabled;
    state_.freesize = state_.totalsize;
  }
}

void CameraDisks::Install(CameraDouble& camera) {
  auto diskOK = [](const http::Values& q) { return q.Get("diskid") == kDiskID; };

  camera.On("GET", "axis-cgi/disks/list.cgi", [this, diskOK](http::ResponseWriter& w, http::Request& req) {
    if (auto f = Failure(kList)) return WriteAnswer(w, *f);
    if (!diskOK(req.url.Query())) return WriteAnswer(w, BadRequest("diskid"));
    std::function<void()> hook;
    std::string body;
    {
      std::lock_guard lk(mu_);
      // The body is built before the hook runs, so a state change made by the hook shows in the
      // next listing, not this one. The hook is called unlocked and may use this object's methods.
      body = ListXML();
      hook = onList_;
    }
    if (hook) hook();
    WriteAnswer(w, Answer::Xml(std::move(body)));
  });

  camera.On("GET", "axis-cgi/disks/properties/enablediskencryption.cgi",
            [this, diskOK](http::ResponseWriter& w, http::Request& req) {
              http::Values q = req.url.Query();
              std::function<void(const std::string&)> hook;
              {
                std::lock_guard lk(mu_);
                // Logged and remembered before any check, so a failed or malformed request can be
                // seen by the test too.
                ops_.push_back(kEncrypt);
                passphrase_ = q.Get("passphrase");
                hook = onEncrypt_;
              }
              // Runs unlocked and before the failure check, so a hook that calls FailWith() can
              // still decide the answer to this very request.
              if (hook) hook(q.Get("passphrase"));
              if (auto f = Failure(kEncrypt)) return WriteAnswer(w, *f);
              if (!diskOK(q) || q.Get("schemaversion") != "1" || q.Get("passphrase").empty()) {
                return WriteAnswer(w, BadRequest("parameters"));
              }
              // Taken only now because the hook and Failure() lock the mutex themselves.
              std::lock_guard lk(mu_);
              std::string body = std::string(kXMLHead) +
                                 "<DiskPropertiesResponse xmlns=\"urn:vexo:test:disk-properties\" "
                                 "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                                 "xsi:schemaLocation=\"urn:vexo:test:disk-properties disk-properties.xsd\" "
                                 "SchemaVersion=\"1.0\">\n";
              // A rejection is an error inside an otherwise normal XML answer, and encryption
              // stays as it was.
              if (rejection_) {
                body += "  <Error><GeneralError><ErrorCode>" + XMLEscape(rejection_->first) +
                        "</ErrorCode><ErrorDescription>" + XMLEscape(rejection_->second) +
                        "</ErrorDescription></GeneralError></Error>\n";
              } else {
                // Set before the scripted answer is looked at: the camera has then enabled
                // encryption although the client may be told something else.
                state_.encryptionenabled = "true";
                if (encrypt_answer_) return WriteAnswer(w, *encrypt_answer_);
                body += "  <Success><GeneralSuccess/></Success>\n";
              }
              body += "</DiskPropertiesResponse>\n";
              WriteAnswer(w, Answer::Xml(std::move(body)));
            });

  camera.On("GET", "axis-cgi/disks/mount.cgi", [this, diskOK](http::ResponseWriter& w, http::Request& req) {
    http::Values q = req.url.Query();
    std::string action = q.Get("action");
    // An unknown action is refused before it is logged, so the log holds only "mount" and
    // "unmount" from this route.
    if (action != "mount" && action != "unmount") return WriteAnswer(w, BadRequest("action"));
    Record(action);
    if (auto f = Failure(action)) return WriteAnswer(w, *f);
    if (!diskOK(q)) return WriteAnswer(w, BadRequest("diskid"));
    WriteAnswer(w, StartJob(action, ""));
  });

  camera.On("GET", "axis-cgi/disks/format.cgi", [this, diskOK](http::ResponseWriter& w, http::Request& req) {
    http::Values q = req.url.Query();
    // The file system is part of the log entry, for example "format ext4"; the failure lookup uses
    // the plain operation name.
    Record("format " + q.Get("filesystem"));
    if (auto f = Failure(kFormat)) return WriteAnswer(w, *f);
    if (!diskOK(q) || q.Get("filesystem").empty()) return WriteAnswer(w, BadRequest("parameters"));
    WriteAnswer(w, StartJob("format", q.Get("filesystem")));
  });

  camera.On("GET", "axis-cgi/disks/job.cgi", [this, diskOK](http::ResponseWriter& w, http::Request& req) {
    http::Values q = req.url.Query();
    // Polls are not logged, so the operation list does not depend on how often a client asks.
    if (auto f = Failure(kJob)) return WriteAnswer(w, *f);
    if (!diskOK(q)) return WriteAnswer(w, BadRequest("diskid"));
    WriteAnswer(w, PollJob(q.Get("jobid")));
  });

  camera.On("GET", "axis-cgi/disks/properties/setcleanupmaxage.cgi",
            [this, diskOK](http::ResponseWriter& w, http::Request& req) {
              http::Values q = req.url.Query();
              Record(std::string(kMaxAge) + " " + q.Get("maxage"));
              if (auto f = Failure(kMaxAge)) return WriteAnswer(w, *f);
              if (!diskOK(q) || q.Get("schemaversion") != "1" || q.Get("maxage").empty()) {
                return WriteAnswer(w, BadRequest("parameters"));
              }
              std::lock_guard lk(mu_);
              // Stored as the text received, with no numeric check, and shown unchanged in the
              // next listing.
              state_.cleanupmaxage = q.Get("maxage");
              WriteAnswer(w, Answer::Xml(std::string(kXMLHead) + "<root/>\n"));
            });
}

}  // namespace vexo::fakes
