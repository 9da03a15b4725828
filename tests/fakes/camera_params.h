// The camera double's parameter API (param.cgi, GET or a POST form): named
// parameters with their definitions (int range, bool, enumeration with nice
// values, plain string), lists of the whole tree or of groups ("a,b"; a group
// without parameters answers the camera's "# Error:" line), updates that change
// the stored values (an unknown name becomes a new text parameter), and
// parameters that exist on some image sources only (their definitions answer
// the camera's "# Error:" text). Also its optics-control API (opticscontrol.cgi)
// with a lens per image source, or none (the API then answers 404).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/camera_double.h"

namespace vexo::fakes {

struct ParamDefinition {
  enum class Kind { String, Int, Bool, Enum };
  Kind kind = Kind::String;
  std::string value;
  int64_t min = 0, max = 0;                               // Int
  std::string falseValue = "no", trueValue = "yes";       // Bool
  std::vector<std::pair<std::string, std::string>> entries{};  // Enum: value, niceValue
};

struct Lens {
  std::string opticsId;
  double maxMagnification = 1;
  std::vector<std::string> capabilities{};  // "focus", "zoom", "irCutFilter"
  double focusPosition = 0;
  double magnification = 1;
  // A set request moves the lens only after this many looks at it report it
  // moving; a lens that never reaches its target keeps reporting the old value.
  int movingPolls = 0;
  bool reachesTarget = true;
  // Where a set request is taking the lens, and the looks left until it is there.
  int pollsLeft = 0;
  std::optional<double> pendingFocus{}, pendingMagnification{};
};

class CameraParams {
 public:
  // Installs the routes on the camera (authenticated) with a camera of `sources`
  // image sources and the usual sensor and image parameters on each.
  explicit CameraParams(CameraDouble& camera, int sources = 2);

  void Define(const std::string& name, ParamDefinition def);
  // Sets the stored value, keeping the definition (a new text parameter when unknown).
  void Set(const std::string& name, const std::string& value);
  void Remove(const std::string& name);
  // The stored value ("" when unknown).
  std::string Value(const std::string& name) const;
  // The parameter's definition request answers the camera's error text;
  // `xmlComment` answers the XML comment form instead.
  void FailDefinition(const std::string& name, bool xmlComment = false);
  // Updates answer this (nothing changes) until cleared.
  void FailUpdates(std::optional<Answer> answer);
  // Updates are acknowledged but do not change the stored value.
  void IgnoreUpdates(bool ignore);
  // Every list request answers this until cleared.
  void FailList(std::optional<Answer> answer);

  // The lenses, or none (no optics control).
  void SetOptics(std::optional<std::vector<Lens>> lenses);
  std::optional<std::vector<Lens>> Optics() const;
  // The optics answers this until cleared ("getOptics", "getCapabilities", ...).
  void FailOptics(const std::string& method, std::optional<Answer> answer);

  // Every request, in order: "listdefinitions <group>", "list <group or *>",
  // "update <name>=<value>", "optics <method> <params as JSON>".
  std::vector<std::string> Operations() const;
  size_t Count(const std::string& prefix) const;
  void ClearOperations();

 private:
  void Install(CameraDouble& camera);
  Answer Serve(const http::Values& q);
  Answer ServeOptics(const http::Request& req);
  std::string DefinitionsXML(const std::string& name, const ParamDefinition& def) const;

  mutable std::mutex mu_;
  std::map<std::string, ParamDefinition> params_;
  std::map<std::string, bool> failing_;  // name -> xml comment form
  std::optional<Answer> failUpdates_;
  std::optional<Answer> failList_;
  bool ignoreUpdates_ = false;
  std::optional<std::vector<Lens>> lenses_;
  std::map<std::string, Answer> failOptics_;
  std::vector<std::string> ops_;
};

}  // namespace vexo::fakes
