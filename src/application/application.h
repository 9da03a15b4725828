// The process root. `New` builds the requesters, managers and stores in a fixed
// order and applies the camera settings the agent depends on; `Run` takes the
// device from bare to online through the onboarding loop, starts the services and
// waits for SIGINT or SIGTERM; `Shutdown` stops it in order within 15 seconds of
// the signal.
//
// Ownership: the application owns the I/O runtime (the process's one io_context,
// held by the first member so it outlives every component that has sockets on
// it), the application context and the supervisor of every long-lived task it
// starts; each task is bound to that context. The
// supervisor is the last member, so it is destroyed first: the destructor cancels
// the context and joins the tasks before anything they use goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/platform/backoff/backoff.h"
#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/runtime/runtime.h"
#include "lib/platform/task/periodic.h"
#include "lib/platform/task/task.h"
#include "src/application/lifecycle/seams.h"
#include "src/application/lifecycle/service.h"
#include "src/application/wiring.h"
#include "src/infrastructure/config/config.h"
#include "src/infrastructure/utils/retry.h"
#include "src/interface/claims/claims.h"
#include "src/logger/logger.h"

namespace vexo::device {
class deviceConfig;
}

namespace vexo::application {

// Start-up speaks in the lifecycle's terms: what a service is and sees, and the
// interfaces of the components it sequences.
using namespace lifecycle;

// The name of the start-up job shown on the status page.
inline constexpr const char* kStartupJob = "Startup Procedure";

// The first-run marker, relative to the working directory.
inline constexpr const char* kFirstRunMarker = "./localdata/disk-setup.json";
// The DMS marker, under FLASH_LOCATION.
inline constexpr const char* kDMSMarker = "dms-registered.json";

// Retries of the DMS device post and of the capabilities publish: 10 retries, 1 s
// apart, any error, 10 s per attempt; a Retry-After longer than the pause ends
// the series (the caller's own retry waits it).
const utils::RetryConfig& dmsRetryConfig();

class Application {
 public:
  struct Options {
    // The agent's settings: start-up reads its own here, and the production
    // wiring fills the components' options from them. The command passes the
    // process's settings; tests pass their own.
    config::Config settings = config::Defaults();
    // The components and the services; the production wiring over settings
    // when absent.
    std::optional<Components> components;
    // The start-up back-off.
    std::chrono::nanoseconds backoffInitial = std::chrono::milliseconds(500);
    std::chrono::nanoseconds backoffMax = std::chrono::seconds(60);
    // The first wait of the onboarding loop after a pass whose DMS post failed
    // (each further one twice the last, capped at backoffMax): as long as the
    // post's own attempts took, so a DMS that refuses is asked at most half the
    // time, and less and less.
    std::chrono::nanoseconds dmsPassBackoff = std::chrono::seconds(10);
    // The two fixed package folders that get mode 0777 at start; the data folder
    // also holds the migrations' markers and is the flash root that the legacy
    // permission reset walks.
    std::string packageDir = "/usr/local/packages/vexo_edge_poc/";
    std::string packageDataDir = "/usr/local/packages/vexo_edge_poc/localdata/";
    // The one deadline of Shutdown's stops, counted from the shutdown signal.
    std::chrono::nanoseconds shutdownTimeout = std::chrono::seconds(15);
    // Blocks until the first shutdown signal; the process's SIGINT/SIGTERM when absent.
    std::function<void()> waitForShutdownSignal;
    // Told where the stop stands, for the process's exit bound (the command arms
    // it at the first call): once the first shutdown signal has arrived, before
    // anything is stopped, and again as each stop whose failure is fatal begins,
    // with that failure's fatal line and fields, which the process ends with if
    // the stop is still under way at the bound; with an empty line once the stop
    // has succeeded.
    std::function<void(const std::string& fatal, const logger::Fields& fields)> onStop;
    // Called instead of ending the process on a fatal step (tests).
    std::function<void(const std::string& msg, const Error& err)> fatal;
  };

  // Builds and initialises the application; returns init's error unchanged.
  static Result<std::unique_ptr<Application>> New(Options opts);

  // Start-up, then serving until the shutdown signal; no error after an orderly
  // shutdown, an error when start-up failed (nothing is shut down then).
  Result<void> Run();
  // Cancels the application context and stops the servers in order, within the
  // one deadline counted from began (the shutdown signal's arrival; now when
  // absent).
  void Shutdown(std::optional<std::chrono::steady_clock::time_point> began = std::nullopt);

  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Read by tests.
  const Context& ctx() const { return ctx_; }
  std::shared_ptr<jobmonitor::Broker> jobBroker() const { return jobBroker_; }
  backoff::Backoff& backoff() { return *backoff_; }

 private:
  explicit Application(Options opts);

  // init's phases.
  Result<void> init();
  Result<void> buildDevice();
  void buildCameraSettings();
  Result<void> applyFirstRunDefaults();
  Result<bool> previousSetup();
  Result<void> createPreviousSetupFile();
  Result<void> setDNSServers(const Context& ctx, RequesterPtr camera);
  Result<void> setNTPServers(const Context& ctx, RequesterPtr camera);
  Result<void> allowRootApps(const Context& ctx);
  Result<void> ensureStoragePermissions(const Context& ctx);
  Result<void> ensureVexoFlashPermissions();

  // Run's phases, in order.
  void beginStartupJob();
  Result<void> startLocalServices();
  Result<void> onboard(Online& o);
  // onboard's steps: each pass of its loop runs the step of the device's state
  // and goes on (Again) or ends the loop (Done).
  enum class Next { Again, Done };
  // What the onboarding loop keeps from one pass to the next.
  struct OnboardingPass {
    OnboardingPass(std::chrono::nanoseconds initial, std::chrono::nanoseconds max) : dmsBackoff(initial, max) {}
    int64_t conflicts = 0;
    int64_t rotationFailures = 0;
    // The wait after a pass whose DMS post failed; reset by a post that succeeds.
    backoff::Backoff dmsBackoff;
    claims::Claims localClaims;
    config::CloudUrls urls;
    std::shared_ptr<identity::Auth> auth;
    std::shared_ptr<identity::JWTProvider> tokens;
    std::shared_ptr<DMS> dms;
  };
  Result<Next> registerDevice(OnboardingPass& pass);
  Result<Next> checkClaims(OnboardingPass& pass);
  Result<Next> setUpClaimedDevice(OnboardingPass& pass);
  Result<Next> certifyDevice(OnboardingPass& pass);
  Result<Next> postToDMS(OnboardingPass& pass);
  void handOver(OnboardingPass& pass, Online& o);

  Result<void> publishToCloud(Online& o);
  void retryCapabilities(std::shared_ptr<events::CapabilitiesPublisher> publisher, const Error& failure);
  void useChannels(const Online& o, dms::K3KChannels list);
  void startChannelServices(const Online& o);
  void retryChannels(const Online& o, const Error& failure);
  static bool capabilitiesRefusedForGood(const Error& failure);
  static bool channelsRefusedForGood(const Error& failure);
  Result<void> secureDevice(Online& o);
  Result<void> startCloudServices(Online& o);
  Result<void> prepareStorage();
  Result<void> startOnlineServices(Online& o);
  void serveUntilSignal();

  Result<config::CloudUrls> getCloudUrls(const Context& ctx, Onboarding& coordinator);
  bool isDMSRegistered();
  Result<void> markDMSRegistered();
  Result<void> allowRootSSH(const Context& ctx, RequesterPtr camera);
  Result<void> enableSSH(const Context& ctx, RequesterPtr camera);
  // The onboarding loop's waits on the application context ("context was
  // canceled shutting down" when it ends first): a fixed pause (the
  // registration conflict's, the initial rotation's), or a failed try's
  // back-off wait (at least failure's Retry-After), logged at debug as line.
  Result<void> pause(std::chrono::nanoseconds d);
  Result<void> backOff(backoff::Backoff& b, const Error& failure, std::string_view line);
  void setStartupData(const std::string& data);

  void fatalExit(const std::string& msg, const Error& err);
  // Where the stop stands, told to Options::onStop.
  enum class StopStep { LocalServer, Tunnels, Done };
  void tellStop(StopStep step);
  // The fields of the local server's fatal stop line, besides its error.
  logger::Fields serverStopFields() const;
  void spawn(std::string name, std::function<void()> fn);
  // What the services started before onboarding get.
  Local local();

  // First: destroyed last, after everything that may still have sockets on it.
  std::shared_ptr<runtime::Runtime> runtime_;
  Options opts_;
  Components parts_;

  Context ctx_;
  CancelFunc cancelFunc_;
  // The application's one shared back-off (500 ms doubling to 60 s), never
  // reset: the onboarding loop's claim checks and certificate retries and the
  // SD card's set-up (the start-up series, and the tries of a card put in
  // later; the card draws it from Local) draw from the same sequence. The other
  // retries have back-offs of their own: the DMS post's passes (reset by a post
  // that succeeds), the card's run-time passphrase backup, and each background
  // retry of the capability post and the channel list.
  std::shared_ptr<backoff::Backoff> backoff_;
  std::mutex profileLock_;
  std::shared_ptr<device::deviceConfig> defaultConfig_;
  std::shared_ptr<jobmonitor::Broker> jobBroker_;
  std::shared_ptr<DeviceIdentity> identity_ = std::make_shared<DeviceIdentity>();
  std::shared_ptr<Onboarding> onboarding_;
  RequesterPtr deviceRequester_;
  RequesterPtr deviceRequesterNoAuth_;
  RequesterPtr grRequester_;
  std::shared_ptr<DeviceUsers> users_;
  std::shared_ptr<Storage> storage_;
  std::shared_ptr<capabilities::Manager> capabilities_;
  std::optional<DeviceInfo> basicDeviceInfo_;

  // Held by a start of the Channels stage (a task of the supervisor's); the
  // application context's cancel waits for it (channelsStartGate_), so that no
  // such start comes after the stop's look at what started.
  std::shared_ptr<std::mutex> channelsStart_ = std::make_shared<std::mutex>();
  context::Registration channelsStartGate_;

  // Last: destroyed first, joining every task before the members above go.
  task::Supervisor tasks_;
  task::Periodic capabilitiesRetry_;  // a failed start-up capability post's retries
  task::Periodic channelsRetry_;      // a failed start-up channel list's fetches
};

}  // namespace vexo::application
