// The camera's list of HTTP APIs, read once at start and kept read-only.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/interface/devicerequester/devicerequester.h"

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

// Asks the camera for its API list (one POST, bounded to 30 s on top of the
// requester's own time-out). Fails with "api discovery request failed: %w" or,
// when the answer carries an error object, "api discovery error %d: %s".
errors::Result<std::shared_ptr<const Discovery>> Discover(const Context& ctx, devicerequester::Requester& req);
// The same with another bound (tests).
errors::Result<std::shared_ptr<const Discovery>> Discover(const Context& ctx, devicerequester::Requester& req,
                                                          std::chrono::milliseconds timeout);

// The process's one API list, for start-up to share between the components
// that read it: the first Get asks the camera (Discover), every later Get gives
// the same list. A failed discovery is logged ("api discovery failed") and
// gives no list, for the life of the process.
class Once {
 public:
  std::shared_ptr<const Discovery> Get(const Context& ctx, devicerequester::Requester& req);

 private:
  std::once_flag once_;
  std::shared_ptr<const Discovery> list_;
};

}  // namespace vexo::apidiscovery
