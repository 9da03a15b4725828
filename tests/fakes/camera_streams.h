// The camera double's recording-side APIs: stream profiles (streamprofile.cgi
// list, create and update), the zipstream strengths (zipstream/liststrengths.cgi),
// the sensor's maximum gain and exposure (shuttergain.cgi) and the recording list
// (record/list.cgi: listed recordings, filtered, sorted and cut as the camera
// does, and the newest recording per rule, which stops while its rule is
// re-created and records again a few listings after the rule is back).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/camera_double.h"
#include "tests/fakes/double_server.h"
#include "tests/fakes/video_manager_double.h"

namespace vexo::fakes {

struct StreamProfile {
  std::string name, description, parameters;
  bool operator==(const StreamProfile&) const = default;
};

struct GainItem {
  int64_t internal = 0;
  int64_t db = 0;
};
struct ShutterItem {
  int64_t internal = 0;
  std::string seconds;
};

// One recording as list.cgi reports it; times are RFC 3339 text, copied as they are.
struct ListedRecording {
  std::string recordingid, starttime, stoptime, eventid, status = "completed", source = "1";
  std::string framerate = "10", resolution = "1920x1080", width = "1920", height = "1080";
};

class CameraStreams {
 public:
  // Names used in FailWith().
  static constexpr const char* kProfileList = "streamprofile list";
  static constexpr const char* kProfileCreate = "streamprofile create";
  static constexpr const char* kRecordList = "record list";

  explicit CameraStreams(CameraDouble& camera);

  void SetProfiles(std::vector<StreamProfile> profiles);
  std::vector<StreamProfile> Profiles() const;
  std::optional<StreamProfile> Profile(const std::string& name) const;
  void SetStrengths(std::vector<std::string> strengths);
  void SetGains(int64_t source, std::vector<GainItem> items, int64_t currentInternal);
  void SetShutters(int64_t source, std::vector<ShutterItem> items, int64_t currentInternal);
  int64_t CurrentGain(int64_t source) const;
  int64_t CurrentShutter(int64_t source) const;

  // The newest recording of a rule (event id): its status and video.
  struct Recording {
    std::string status = "recording";
    std::string framerate = "10:1", width = "1920", height = "1080";
    std::string source = "1";  // the image source (channel) the rule records
  };
  void SetRecording(const std::string& eventID, Recording r);
  // Recordings listed besides the rules' newest ones.
  void SetRecordings(std::vector<ListedRecording> recordings);
  // The rule stops recording (as when it is removed) and records again after
  // `listingsUntilRecording` listings once RuleAdded is called (never: -1).
  void RuleRemoved(const std::string& eventID);
  void RuleAdded(const std::string& eventID, int listingsUntilRecording);

  // Every request of the operation gets this answer until cleared; the state stays.
  void FailWith(const std::string& op, Answer answer);
  void ClearFailure(const std::string& op);

  // Every request that reached these routes: "streamprofile list",
  // "streamprofile create <name> <parameters>",
  // "streamprofile update <name> <parameters>", "liststrengths",
  // "shuttergain <method> <params>", "record list <eventid>".
  std::vector<std::string> Operations() const;
  size_t Count(const std::string& prefix) const;
  void ClearOperations();

 private:
  void Install(CameraDouble& camera);
  Answer ServeProfiles(const std::string& body);
  Answer ServeShutterGain(const std::string& body);
  Answer ServeRecordings(const http::Values& q);
  std::optional<Answer> Failure(const std::string& op) const;  // under mu_

  struct Rule {
    Recording recording;
    bool removed = false;
    int listingsLeft = -1;  // after RuleAdded: listings until it records; -1 never
  };
  mutable std::mutex mu_;
  std::vector<StreamProfile> profiles_;
  std::vector<std::string> strengths_ = {"off", "10", "20", "30", "40", "50"};
  std::map<int64_t, std::pair<std::vector<GainItem>, int64_t>> gains_;
  std::map<int64_t, std::pair<std::vector<ShutterItem>, int64_t>> shutters_;
  std::map<std::string, Rule> rules_;
  std::vector<ListedRecording> recordings_;
  std::map<std::string, Answer> failures_;
  std::vector<std::string> ops_;
};

}  // namespace vexo::fakes
