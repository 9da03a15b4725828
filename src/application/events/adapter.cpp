/*
 * Builds the capability event services from what the online state hands over, runs them on its
 * context and keeps them in their adapters. The address-change and recording services share
 * RunKept, whose error goes back to the caller of Start. The link watcher has no such path: its
 * Start always succeeds.
 */
#include "src/application/events/adapter.h"

#include "src/interface/capabilities/capabilities.h"
#include "src/logger/logger.h"

namespace vexo::events {

namespace {

// Runs s on ctx and keeps it in kept; a failure is logged as "failed to start <name>".
template <class S>
Result<void> RunKept(const std::shared_ptr<S>& s, const Context& ctx, const char* name, std::shared_ptr<S>& kept) {
  if (auto r = s->Run(ctx); !r) {
    logger::Error(std::string("failed to start ") + name, {logger::Err(r.error())});
    return r;
  }
  // Kept only after Run succeeded, so a failed start leaves the member as it was.
  kept = s;
  return errors::Ok();
}

}  // namespace

Result<void> IPChangedEvents::Start(const lifecycle::Online& o) {
  return RunKept(std::make_shared<IPChangedEventService>(o.camera, o.capabilities, o.publisher), o.ctx,
                 "IP change event service", s_);
}

Result<void> RecordingEvents::Start(const lifecycle::Online& o) {
  // The callback reads the store on each call, so it sees rules added later. It captures this, so
  // the adapter must outlive its calls.
  auto s = std::make_shared<RecordingEventService>(o.camera, o.capabilities, o.publisher, [this] {
    std::vector<std::string> names;
    // A failed read gives an empty list, not an error.
    if (auto all = recordings_->GetAll()) {
      for (const auto& [_, rc] : *all) names.push_back(rc.RecordingRuleName);
    }
    return names;
  });
  return RunKept(s, o.ctx, "recording event service", s_);
}

Result<void> DeviceLinkWatch::Start(const lifecycle::Online& o) {
  auto w = std::make_shared<DeviceLinkWatcher>(o.capabilities, o.publisher, interval_);
  // Without a published document the watcher starts from an empty request.
  w->Run(o.ctx, o.published ? *o.published : capabilities::DeviceCapabilityRequest{});
  w_ = w;
  return errors::Ok();
}

}  // namespace vexo::events
