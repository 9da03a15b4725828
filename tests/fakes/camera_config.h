// The camera double's configuration APIs: the API list (apidiscovery.cgi), the
// parameters (param.cgi list and update), the stream profiles
// (streamprofile.cgi list and create) and the recording list (record/list.cgi).
// Each keeps state that tests script and read back; the camera's request log
// holds every request as it arrived, and Operations() what changed the state.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/camera_double.h"

namespace vexo::fakes {

class CameraConfig {
 public:
  // Names used in FailWith() and Operations().
  static constexpr const char* kDiscovery = "apidiscovery";
  static constexpr const char* kParamList = "param list";
  static constexpr const char* kParamUpdate = "param update";
  static constexpr const char* kProfileList = "streamprofile list";
  static constexpr const char* kProfileCreate = "streamprofile create";
  static constexpr const char* kRecordList = "record list";

  struct API {
    std::string id, version, name, docURL;
  };
  struct Profile {
    std::string name, description, parameters;
    bool operator==(const Profile&) const = default;
  };
  // One recording as list.cgi reports it; times are RFC 3339 text, copied as they are.
  struct Recording {
    std::string recordingid, starttime, stoptime, eventid, status = "completed", source = "1";
    std::string framerate = "10", resolution = "1920x1080", width = "1920", height = "1080";
  };

  // Installs the routes on the camera (authenticated, as the camera does).
  explicit CameraConfig(CameraDouble& camera);

  void SetAPIs(std::vector<API> apis);
  // An "error" member in the API list answer (with HTTP status 200); none when unset.
  void SetDiscoveryError(std::optional<std::pair<int, std::string>> error);

  // Parameters by full name ("root.Recording.DefaultSplitDuration").
  void SetParam(const std::string& name, const std::string& value);
  std::optional<std::string> Param(const std::string& name) const;

  void SetProfiles(std::vector<Profile> profiles);
  std::vector<Profile> Profiles() const;

  void SetRecordings(std::vector<Recording> recordings);

  // Every request of the operation gets this answer until cleared; the state stays.
  void FailWith(const std::string& op, Answer answer);
  void ClearFailure(const std::string& op);

  // What changed the state, in order: "param update root.X=v", "streamprofile create <name> <parameters>".
  std::vector<std::string> Operations() const;

 private:
  void Install(CameraDouble& camera);
  std::optional<Answer> Failure(const std::string& op) const;
  Answer ServeParam(const http::Values& q);
  Answer ServeProfiles(const std::string& body);
  Answer ServeRecordings(const http::Values& q) const;

  mutable std::mutex mu_;
  std::vector<API> apis_;
  std::optional<std::pair<int, std::string>> discoveryError_;
  std::map<std::string, std::string> params_;
  std::vector<Profile> profiles_;
  std::vector<Recording> recordings_;
  std::map<std::string, Answer> failures_;
  std::vector<std::string> ops_;
};

}  // namespace vexo::fakes
