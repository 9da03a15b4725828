// The one shape of a long-lived service, and the list of them that start-up
// starts and Shutdown stops.
//
// A service is started once, at its stage of start-up (the end of init, or a
// phase of `Run`), with what the agent has by then: a service of a stage before
// onboarding is a `LocalService` and sees only `Local`; the others are
// `OnlineService`s and get `Online`. Its periodic work
// runs on `task::Every`/`task::Repeat` or on the I/O runtime, bound to the
// application context, never on a thread of its own. Shutdown cancels that
// context first, then stops the list: the services that only need the context's
// end in reverse start order, then those that close links in the order the
// shutdown contract fixes (the local server, then the tunnels side by side, each
// on a worker of its own), all within one deadline.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <string>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/application/lifecycle/seams.h"

namespace vexo::lifecycle {

// Where in start-up a service starts, in this order.
enum class Stage {
  Init,        // last in init, before `Run`: the SD card
  Listening,   // first in `Run`: the local status server
  Local,       // before onboarding: the lower-frequency checker
  Onboarding,  // opened by the onboarding loop itself: the diagnostics tunnels
  Channels,    // once the channel list is known, from a start-up task: the health job
  Secure,      // after the passphrase backup: the certificate refresh
  Cloud,       // after the critical files check: the cloud tunnel (and the orchestrator it routes to)
  Online,      // once storage is ready: rotation, orchestrator, checkers, event services
};

// The stages whose services start before onboarding, with `Local` only.
constexpr bool BeforeOnboarding(Stage s) { return s <= Stage::Onboarding; }

// How Shutdown stops a service.
enum class Closing {
  WithContext,  // the context's end stops it; Stop must return at once
  First,        // closed before any other link (the local server); a failure is fatal
  Together,     // closed in parallel after that (the tunnels); a failure is fatal
};

class Service {
 public:
  virtual ~Service() = default;
  // Names the service in log lines and tests.
  virtual std::string Name() const = 0;
  // Stops it within ctx (the application context has ended already). Called
  // once, and only after its start succeeded.
  virtual Result<void> Stop(const Context& ctx) = 0;
};

// A service of a stage before onboarding: it sees what init knows, and nothing
// of the cloud.
class LocalService : public Service {
 public:
  // Starts it. A failure the service logs itself; it ends start-up.
  virtual Result<void> Start(const Local& l) = 0;
};

// A service of a stage once the device is onboarded.
class OnlineService : public Service {
 public:
  // Starts it. A failure the service logs itself; it ends start-up.
  virtual Result<void> Start(const Online& o) = 0;
};

// The local status server: a service that onboarding also hands the device's
// certificate, and whose listener the diagnostics tunnels report.
class LocalServer : public LocalService {
 public:
  virtual std::string ListeningAddress() const = 0;
  // Address, TLS flag and whether a listener exists.
  virtual std::tuple<std::string, bool, bool> StatusListenerAddr() const = 0;
  virtual void SetAuthHandle(std::shared_ptr<identity::Auth> auth) = 0;
};

// The diagnostics tunnels (remote device access): a service the onboarding loop
// opens, for an unclaimed and then for a claimed device.
class DiagnosticsTunnels : public LocalService {
 public:
  virtual void StartUnclaimedDeviceServer(const std::string& deviceID, std::shared_ptr<identity::KeyHandler> keys,
                                          LocalServer* status) = 0;
  virtual void StartClaimedDeviceServer(const Context& ctx, const std::string& diagnosticsURL,
                                        const std::string& rdaURL, const std::string& deviceID,
                                        std::shared_ptr<identity::KeyHandler> keys, LocalServer* status) = 0;
};

// The SD card: its set-up and the watch of its slot, from the end of init on
// (the Init stage), and the passphrase backup that start-up asks it for.
class SDCard : public LocalService {
 public:
  // Start-up's backup of the passphrase: it sends the one a card's set-up made
  // before now, and from now on the card backs up the passphrase of each card it
  // sets up by itself. The passphrase keeper's failure, unchanged.
  virtual Result<void> BackUpPassphrase(const Context& ctx) = 0;
};

// The services in start order, each with its stage and how it closes.
class ServiceList {
 public:
  struct Entry {
    Stage stage;
    Closing closing;
    std::shared_ptr<Service> service;
  };

  ServiceList() = default;
  // The services go newest first, so none outlives one it reads.
  ~ServiceList();
  ServiceList(const ServiceList&) = delete;
  ServiceList& operator=(const ServiceList&) = delete;

  // A local service goes to a stage before onboarding, an online one to a
  // later stage; the other way round is refused (std::invalid_argument).
  void Add(Stage stage, std::shared_ptr<LocalService> s, Closing closing = Closing::WithContext);
  void Add(Stage stage, std::shared_ptr<OnlineService> s, Closing closing = Closing::WithContext);
  // The local server, the diagnostics tunnels and the SD card, which start-up
  // also calls.
  void SetLocalServer(std::shared_ptr<LocalServer> s);
  void SetDiagnostics(std::shared_ptr<DiagnosticsTunnels> d);
  void SetCard(std::shared_ptr<SDCard> c);

  // Starts the services of one stage in list order; stops at the first failure.
  // A stage before onboarding is started with Local; a later one needs Online.
  Result<void> Start(Stage stage, const Local& l);
  Result<void> Start(Stage stage, const Online& o);
  // Stops what was started (see the header comment). A failed stop of the
  // first link is handed to firstFailed at once, before the other links close
  // (it ends the process); the first failure of the others is returned.
  // othersClosing is called as the other links begin to close.
  Error Stop(const Context& deadline, const std::function<void(const Error&)>& firstFailed = {},
             const std::function<void()>& othersClosing = {});

  const std::vector<Entry>& Entries() const { return entries_; }
  LocalServer* localServer() const { return localServer_.get(); }
  DiagnosticsTunnels* diagnostics() const { return diagnostics_.get(); }
  SDCard* card() const { return card_.get(); }

 private:
  void add(Stage stage, std::shared_ptr<Service> s, Closing closing, LocalService* local, OnlineService* online);
  // Starts the entries of the stage in order with start(index); stops at the first failure.
  Result<void> startEach(Stage stage, const std::function<Result<void>(size_t)>& start);

  std::mutex mu_;
  std::vector<Entry> entries_;
  // Per entry, the one of the two that it is.
  std::vector<LocalService*> local_;
  std::vector<OnlineService*> online_;
  std::vector<bool> started_;
  std::shared_ptr<LocalServer> localServer_;
  std::shared_ptr<DiagnosticsTunnels> diagnostics_;
  std::shared_ptr<SDCard> card_;
};

}  // namespace vexo::lifecycle
