// The camera double's SOAP action service ("vapix/services"): action
// configurations and rules that the agent lists, adds and removes. Requests are
// dispatched on the local name of the Body's first element; white space before
// the XML declaration is tolerated. Unknown operations get a SOAP fault.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/camera_double.h"

namespace vexo::fakes {

class CameraActions {
 public:
  // Operation names, as in the SOAP Body: used in FailWith() and Operations().
  static constexpr const char* kGetConfigurations = "GetActionConfigurations";
  static constexpr const char* kAddConfiguration = "AddActionConfiguration";
  static constexpr const char* kGetRules = "GetActionRules";
  static constexpr const char* kAddRule = "AddActionRule";
  static constexpr const char* kRemoveRule = "RemoveActionRule";

  struct Configuration {
    std::string id, name, templateToken;
    std::vector<std::pair<std::string, std::string>> parameters;  // in the order given
    std::optional<std::string> Parameter(const std::string& name) const;
  };
  struct Rule {
    std::string id, name, enabled = "true", primaryAction;
    std::string topic{};    // text of the first condition's TopicExpression
    std::string message{};  // text of its MessageContent
  };

  explicit CameraActions(CameraDouble& camera);

  void SetConfigurations(std::vector<Configuration> configurations);
  std::vector<Configuration> Configurations() const;
  void SetRules(std::vector<Rule> rules);
  std::vector<Rule> Rules() const;

  // Every request of the operation after the first `pass` ones gets this answer
  // until cleared; the state stays.
  void FailWith(const std::string& op, Answer answer, int pass = 0);
  void ClearFailure(const std::string& op);
  // Answers a successful add without the new id element.
  void OmitNewIDs(bool omit);
  // Requests of the operation are carried out as usual, but their answers are
  // held back until Release: the camera has done the work and the agent has not
  // heard yet. A held answer goes out after a minute at the latest, so that a
  // test that fails before its Release never hangs the double.
  void Hold(const std::string& op);
  void Release(const std::string& op);
  // Waits until n answers of the operation have been held in all (at most limit).
  bool WaitHeld(const std::string& op, int n, std::chrono::milliseconds limit);

  // Requests that arrived, by operation: "GetActionRules", "AddActionRule <name>",
  // "AddActionConfiguration <name>", "RemoveActionRule <id>" (failed ones too).
  std::vector<std::string> Operations() const;

 private:
  // The answer, and the operation's name in *op.
  Answer Serve(const std::string& body, std::string* op);

  // What holds answers back, shared with the route: a handler still waking from
  // a hold when the double goes touches only this.
  struct Holds {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, uint64_t> holding;  // operation -> the Hold that holds it
    std::map<std::string, int> held;          // operation -> answers held so far
    uint64_t holds = 0;
    // Returns once the operation's answers are not held (any more).
    void Await(const std::string& op);
  };
  std::shared_ptr<Holds> holds_ = std::make_shared<Holds>();

  mutable std::mutex mu_;
  std::vector<Configuration> configurations_;
  std::vector<Rule> rules_;
  struct Failure {
    Answer answer;
    int pass = 0;
  };
  std::map<std::string, Failure> failures_;
  std::vector<std::string> ops_;
  bool omitIDs_ = false;
  int nextID_ = 1;
};

}  // namespace vexo::fakes
