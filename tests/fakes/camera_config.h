// The camera double's configuration APIs in one piece: the API list
// (apidiscovery.cgi), answered here, and the parameters (param.cgi) and the
// stream profiles and recordings (streamprofile.cgi, record/list.cgi), answered
// by their own doubles, held here so that each route has one owner and one state.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/camera_double.h"
#include "tests/fakes/camera_params.h"
#include "tests/fakes/camera_streams.h"

namespace vexo::fakes {

class CameraConfig {
 public:
  // The name used in FailWith().
  static constexpr const char* kDiscovery = "apidiscovery";

  struct API {
    std::string id, version, name, docURL;
  };

  // Installs the routes on the camera (authenticated, as the camera does).
  explicit CameraConfig(CameraDouble& camera);

  void SetAPIs(std::vector<API> apis);
  // Lists these ids (version "1.0", named after themselves).
  void SetAPIIDs(const std::vector<std::string>& ids);
  // An "error" member in the API list answer (with HTTP status 200); none when unset.
  void SetDiscoveryError(std::optional<std::pair<int, std::string>> error);

  // Every request of the operation gets this answer until cleared; the state stays.
  void FailWith(const std::string& op, Answer answer);
  void ClearFailure(const std::string& op);

  CameraParams params;
  CameraStreams streams;

 private:
  void Install(CameraDouble& camera);
  std::optional<Answer> Failure(const std::string& op) const;

  mutable std::mutex mu_;
  std::vector<API> apis_;
  std::optional<std::pair<int, std::string>> discoveryError_;
  std::map<std::string, Answer> failures_;
};

}  // namespace vexo::fakes
