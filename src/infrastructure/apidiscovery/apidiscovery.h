// The camera's list of HTTP APIs, read once at start and kept read-only.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vexo::apidiscovery {

// One API that the camera lists.
struct DiscoveredAPI {
  std::string ID;       // "id", such as "optics-control"
  std::string Version;  // "version"
  std::string Name;     // "name"
  std::string DocURL;   // "docURL"
  bool operator==(const DiscoveredAPI&) const = default;
};

// Immutable after it is made: safe from any task.
class Discovery {
 public:
  virtual ~Discovery() = default;
  // Every entry in the camera's order, duplicates included.
  virtual const std::vector<DiscoveredAPI>& AllAPIs() const = 0;
  // A copy of the entry of that id (the later one when listed twice), or none.
  virtual std::optional<DiscoveredAPI> GetAPI(const std::string& id) const = 0;
  // True when the id is listed (exact, case-sensitive).
  virtual bool HasAPI(const std::string& id) const = 0;
};

}  // namespace vexo::apidiscovery
