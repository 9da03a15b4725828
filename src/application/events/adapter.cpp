#include "src/application/events/adapter.h"

#include "src/interface/capabilities/capabilities.h"
#include "src/logger/logger.h"

namespace vexo::events {

Result<void> IPChangedEvents::Start(const lifecycle::Online& o) {
  auto s = std::make_shared<IPChangedEventService>(o.camera, o.capabilities, o.publisher);
  if (auto r = s->Run(o.ctx); !r) {
    logger::Error("failed to start IP change event service", {logger::Err(r.error())});
    return r;
  }
  s_ = s;
  return errors::Ok();
}

Result<void> RecordingEvents::Start(const lifecycle::Online& o) {
  auto s = std::make_shared<RecordingEventService>(o.camera, o.capabilities, o.publisher, [this] {
    std::vector<std::string> names;
    if (auto all = recordings_->GetAll()) {
      for (const auto& [_, rc] : *all) names.push_back(rc.RecordingRuleName);
    }
    return names;
  });
  if (auto r = s->Run(o.ctx); !r) {
    logger::Error("failed to start recording event service", {logger::Err(r.error())});
    return r;
  }
  s_ = s;
  return errors::Ok();
}

Result<void> DeviceLinkWatch::Start(const lifecycle::Online& o) {
  auto w = std::make_shared<DeviceLinkWatcher>(o.capabilities, o.publisher, interval_);
  w->Run(o.ctx, o.published ? *o.published : capabilities::DeviceCapabilityRequest{});
  w_ = w;
  return errors::Ok();
}

}  // namespace vexo::events
