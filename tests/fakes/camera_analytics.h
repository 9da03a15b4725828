// The camera double's analytics APIs: the analytics metadata producers
// (analyticsmetadataconfig.cgi), the stream status API (streamstatus.cgi, or 404
// on a camera without it) and the Object Analytics application's control API
// ("local/objectanalytics/control.cgi": capabilities, configuration get and set;
// 503 while the application does not run). Stateful; the camera's request log
// holds every request.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/camera_double.h"

namespace vexo::fakes {

class CameraAnalytics {
 public:
  // Names used in FailWith() and Operations().
  static constexpr const char* kListProducers = "listProducers";
  static constexpr const char* kSetProducers = "setEnabledProducers";
  static constexpr const char* kStreams = "getAllStreams";
  static constexpr const char* kCapabilities = "getConfigurationCapabilities";
  static constexpr const char* kGetConfiguration = "getConfiguration";
  static constexpr const char* kSetConfiguration = "setConfiguration";

  struct Producer {
    std::string name, niceName;
    std::vector<std::pair<int, bool>> channels;  // channel number, enabled
  };

  explicit CameraAnalytics(CameraDouble& camera);

  void SetProducers(std::vector<Producer> producers);
  std::vector<Producer> Producers() const;

  // The streams the stream status API lists; without the API it answers 404.
  void SetStreams(nlohmann::json streams);
  void SetStreamStatusAvailable(bool available);

  // Object Analytics: whether it runs, the filter types it offers, and its
  // configuration (the "data" of getConfiguration; setConfiguration replaces it
  // with its "params").
  void SetObjectAnalyticsRunning(bool running);
  void SetFilterTypes(std::vector<std::string> types);
  void SetConfiguration(nlohmann::json data);
  nlohmann::json Configuration() const;

  // Every request of the operation gets this answer until cleared; the state stays.
  void FailWith(const std::string& op, Answer answer);
  void ClearFailure(const std::string& op);

  // The operations that arrived, by method name, in order (failed ones too).
  std::vector<std::string> Operations() const;

 private:
  Answer ServeMetadata(const std::string& body);
  Answer ServeStreams(const std::string& body);
  Answer ServeControl(const std::string& body);
  std::optional<Answer> Failure(const std::string& op) const;  // under mu_

  mutable std::mutex mu_;
  std::vector<Producer> producers_;
  nlohmann::json streams_ = nlohmann::json::array();
  bool streamStatus_ = true;
  bool oaRunning_ = true;
  std::vector<std::string> filterTypes_ = {"timeShortLivedLimit", "distanceSwayingObject", "sizePercentage"};
  nlohmann::json oaConfig_;
  std::map<std::string, Answer> failures_;
  std::vector<std::string> ops_;
};

}  // namespace vexo::fakes
