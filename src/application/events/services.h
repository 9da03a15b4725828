// The services that keep the cloud's capability document of this camera current
// when the camera changes by itself: a new network address, a new recording of
// one of the channels' recording rules, a changed device-link template. Each
// re-reads the capabilities and pushes through the one publisher.
//
// None holds a thread while it waits: events arrive on the event streams'
// callbacks (which only record and signal), the settle wait and the poll are
// runtime timers, and re-reads and posts run as jobs on the worker pool.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/logging/repeat.h"
#include "lib/platform/task/periodic.h"
#include "src/application/events/axis/event_stream.h"
#include "src/application/events/publisher.h"
#include "src/interface/capabilities/capabilities.h"

namespace vexo::events {

inline constexpr const char* IPChangedTopic = "onvif:Device/axis:Network/AddressAdded";
inline constexpr const char* RecorderStatusTopic = "tnsaxis:Storage/RecorderStatus";

// Where the services run and how fast they pace; the defaults are production's.
struct ServiceOptions {
  axis::Runner runner;  // runtime, pool and WebSocket dialer of the streams
  std::chrono::nanoseconds reconnectInterval = std::chrono::seconds(1);
  utils::RetryConfig publishRetry = PublishRetryConfig();
  // Recording events: quiet time before a refresh, and its limit after the first event.
  std::chrono::nanoseconds settleDelay = std::chrono::seconds(5);
  std::chrono::nanoseconds maxSettleDelay = std::chrono::seconds(30);
  // Pause between re-reads while a channel's recording data is missing.
  std::chrono::nanoseconds readRetryDelay = std::chrono::seconds(2);
};

// Starts a stream of one topic (and filter) on ctx that stops when ctx ends.
Result<std::shared_ptr<axis::EventStream>> runEventStream(const Context& ctx,
                                                          std::shared_ptr<devicerequester::Requester> req,
                                                          const std::string& topic, const std::string& filter,
                                                          const std::string& name, axis::EventHandler handler,
                                                          const ServiceOptions& opts);

class IPChangedEventService : public std::enable_shared_from_this<IPChangedEventService> {
 public:
  IPChangedEventService(std::shared_ptr<devicerequester::Requester> req, std::shared_ptr<capabilities::Manager> cm,
                        std::shared_ptr<CapabilitiesPublisher> publisher, ServiceOptions opts = {});
  Result<void> Run(const Context& ctx);

 private:
  struct ipChange {
    std::string address, interfaceName;
  };
  void onEvent(const axis::EventNotification& n);
  void requestIPPush(ipChange c);
  void drain(const Context& ctx);
  Result<void> pushIPAddressToDMS(const Context& ctx, const std::string& address);

  std::shared_ptr<devicerequester::Requester> deviceRequester_;
  std::shared_ptr<capabilities::Manager> cm_;
  std::shared_ptr<CapabilitiesPublisher> publisher_;
  ServiceOptions opts_;
  Context ctx_;
  std::shared_ptr<axis::EventStream> stream_;
  std::mutex pendingMu_;
  std::optional<ipChange> pendingIP_;
  logging::RepeatLimiter repeats_;
  bool pushing_ = false;  // a push job is queued or running; it takes what is pending
};

// The XPath string literal of a text (concat(...) when it holds both quotes).
std::string xpathStringLiteral(const std::string& s);
// The recorder-status content filter matching any of these rule names; empty for none.
std::string recordingRuleContentFilter(const std::vector<std::string>& ruleNames);

class RecordingEventService : public std::enable_shared_from_this<RecordingEventService> {
 public:
  // ruleNames gives the recording rules of the channels (the recording
  // configuration store's); read once at Run.
  RecordingEventService(std::shared_ptr<devicerequester::Requester> req, std::shared_ptr<capabilities::Manager> cm,
                        std::shared_ptr<CapabilitiesPublisher> publisher,
                        std::function<std::vector<std::string>()> ruleNames, ServiceOptions opts = {});
  Result<void> Run(const Context& ctx);

 private:
  void onEvent(const axis::EventNotification& n);
  void signal();
  void startSettleTimer(std::chrono::nanoseconds d);
  void refresh(const Context& ctx);
  Result<void> refreshAndPublish(const Context& ctx);
  Result<capabilities::DeviceCapabilityRequest> readAllUntilRecordingDataReady(const Context& ctx);

  std::shared_ptr<devicerequester::Requester> deviceRequester_;
  std::shared_ptr<capabilities::Manager> cm_;
  std::shared_ptr<CapabilitiesPublisher> publisher_;
  std::function<std::vector<std::string>()> ruleNames_;
  ServiceOptions opts_;
  Context ctx_;
  std::shared_ptr<axis::EventStream> stream_;

  struct Timer;
  std::mutex mu_;
  bool settling_ = false;
  bool refreshing_ = false;
  bool again_ = false;  // a signal came during the refresh
  std::chrono::steady_clock::time_point deadline_;
  std::shared_ptr<Timer> timer_;
};

class DeviceLinkWatcher {
 public:
  // A non-positive interval is taken as the default five minutes.
  DeviceLinkWatcher(std::shared_ptr<capabilities::Manager> cm, std::shared_ptr<CapabilitiesPublisher> publisher,
                    std::chrono::nanoseconds pollInterval, ServiceOptions opts = {});
  ~DeviceLinkWatcher();
  void Run(const Context& ctx, const capabilities::DeviceCapabilityRequest& published);
  void checkAndPublish(const Context& ctx);
  std::string Last();

 private:
  std::shared_ptr<capabilities::Manager> cm_;
  std::shared_ptr<CapabilitiesPublisher> publisher_;
  std::chrono::nanoseconds pollInterval_;
  ServiceOptions opts_;
  std::mutex mu_;
  std::string last_;
  task::Periodic loop_;
};

}  // namespace vexo::events
