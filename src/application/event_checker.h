// The cloud event checker: polls the global registry for the device's latest
// event and acts on the two it knows. REMOVE_ORGANIZATION is acknowledged;
// REMOVE_FACTORYDEFAULT is acknowledged and, once the registry confirmed that,
// answered by resetting the camera to its factory defaults. Any other action is
// left alone.
//
// The poll is a runtime timer and each pass runs on the worker pool. Every
// registry request is bounded (30 s by default), so a hung one cannot stop the
// polling; certificate checks stay on, since the answer can reset the camera.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/httplib/network/executor.h"
#include "lib/platform/http/client.h"
#include "lib/platform/task/periodic.h"
#include "src/application/lifecycle/service.h"
#include "src/interface/claims/claims.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/interface/identity/identity.h"

namespace vexo::application {

inline constexpr const char* ActionRemoveOrganization = "REMOVE_ORGANIZATION";
inline constexpr const char* ActionRemoveFactoryDefault = "REMOVE_FACTORYDEFAULT";

// The event as the registry sends it.
struct EventAction {
  std::string UUID;    // "uuid"
  std::string Action;  // "action"
};

struct EventCheckerOptions {
  // The poll period; a non-positive one is taken as 30 s.
  std::chrono::nanoseconds FrequencyRate = std::chrono::seconds(30);
  // The registry's base address ("https://<registration host>").
  std::string RegistryURL;
  // Limit of each registry request.
  std::chrono::nanoseconds RequestTimeout = std::chrono::seconds(30);
  // Transport of the checker's own client (tests add their CA).
  http::TransportOptions Transport;
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<task::Pool> pool;
};

class EventChecker {
 public:
  EventChecker(std::shared_ptr<claims::Gatherer> claims, std::shared_ptr<identity::Auth> auth,
               std::shared_ptr<devicerequester::Requester> camera, std::shared_ptr<identity::KeyHandler> keys,
               EventCheckerOptions opts);
  ~EventChecker();

  // Starts polling on ctx; returns at once.
  void Run(const Context& ctx);
  // Ends the polling and waits for a pass that runs (not from a runtime thread).
  void Stop();

  // Event id and action; both empty when there is none (204).
  Result<std::pair<std::string, std::string>> FetchLatestEvent(const std::string& deviceID);
  Result<void> AcknowledgeEvent(const std::string& eventID, const std::string& deviceID);

  const std::chrono::nanoseconds FrequencyRate;
  const std::shared_ptr<claims::Gatherer> ClaimsGather;
  const std::shared_ptr<identity::Auth> IdentityHandler;  // kept, not used
  const std::shared_ptr<devicerequester::Requester> Requester;
  const std::shared_ptr<identity::KeyHandler> DeviceKeys;

 private:
  // One poll; gives the wait before the next.
  std::chrono::nanoseconds pass(const Context& ctx);

  EventCheckerOptions opts_;
  Context ctx_;
  network::Executor executor_;
  task::Periodic loop_;
};

// Builds the checker and starts it on ctx.
Result<std::shared_ptr<EventChecker>> EventsCheck(const Context& ctx, std::shared_ptr<claims::Gatherer> claims,
                                                  std::shared_ptr<identity::Auth> auth,
                                                  std::shared_ptr<devicerequester::Requester> camera,
                                                  std::shared_ptr<identity::KeyHandler> keys,
                                                  EventCheckerOptions opts);

// The checker as a service of the agent, started once online and bound to the
// application context.
class CloudEventChecker : public lifecycle::OnlineService {
 public:
  explicit CloudEventChecker(EventCheckerOptions o) : o_(std::move(o)) {}
  std::string Name() const override { return "cloud event checker"; }
  Result<void> Start(const lifecycle::Online& o) override;
  Result<void> Stop(const Context&) override { return errors::Ok(); }

 private:
  const EventCheckerOptions o_;
  std::shared_ptr<EventChecker> checker_;
};

// True when s can stand as one path segment of a registry address: not empty,
// not "." or "..", and without "/".
bool IsPathSegment(const std::string& s);

}  // namespace vexo::application
