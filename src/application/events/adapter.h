// The capability event services as services of the agent, started once online
// with the application's one publisher (Online::publisher), so that their
// re-reads and posts never interleave. A failure to start the address-change or
// the recording event service ends start-up.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "src/application/events/services.h"
#include "src/application/lifecycle/service.h"
#include "src/infrastructure/config/channel/channel.h"

namespace vexo::events {

// The address-change event service.
class IPChangedEvents : public lifecycle::OnlineService {
 public:
  std::string Name() const override { return "IP change event service"; }
  Result<void> Start(const lifecycle::Online& o) override;
  Result<void> Stop(const Context&) override { return errors::Ok(); }

 private:
  std::shared_ptr<IPChangedEventService> s_;
};

// The recording event service over the recording rules of the channel store.
class RecordingEvents : public lifecycle::OnlineService {
 public:
  explicit RecordingEvents(std::shared_ptr<const channel::RecordingStore> recordings)
      : recordings_(std::move(recordings)) {}
  std::string Name() const override { return "recording event service"; }
  Result<void> Start(const lifecycle::Online& o) override;
  Result<void> Stop(const Context&) override { return errors::Ok(); }

 private:
  const std::shared_ptr<const channel::RecordingStore> recordings_;
  std::shared_ptr<RecordingEventService> s_;
};

// The device-link watcher (with HTTPS support only), from the document as
// published.
class DeviceLinkWatch : public lifecycle::OnlineService {
 public:
  explicit DeviceLinkWatch(std::chrono::nanoseconds interval) : interval_(interval) {}
  std::string Name() const override { return "device-link watcher"; }
  Result<void> Start(const lifecycle::Online& o) override;
  Result<void> Stop(const Context&) override { return errors::Ok(); }

 private:
  const std::chrono::nanoseconds interval_;
  std::shared_ptr<DeviceLinkWatcher> w_;
};

}  // namespace vexo::events
