// Threads: event handlers run on the runtime (the streams' callbacks) and only
// record under a mutex and signal; the settle timer fires on the runtime too.
// Re-reads and posts run on the pool: at most one push job of the address
// service and one refresh job of the recording service at a time, and the
// device-link poll as a periodic pass.
#include "src/application/events/services.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/steady_timer.hpp>

#include "lib/platform/format/format.h"
#include "lib/platform/runtime/asio_runtime.h"
#include "lib/platform/logging/json_field.h"
#include "lib/platform/strings/strings.h"
#include "src/logger/logger.h"

namespace vexo::events {

namespace {

// Limits one full capability read. The recording service applies it to each attempt of its retry
// loop.
constexpr auto kReadTimeout = std::chrono::seconds(120);

// Shared by every attempt of one refresh and recognised by identity.
const Error& ErrRecordingDataNotReady() {
  static const Error e = Error::New("recording fps/resolution not yet available");
  return e;
}

// A key that is there with an empty value counts as missing, the same as no key at all.
bool Present(const capabilities::CapabilityMap& m, const std::string& key) {
  auto it = m.find(key);
  return it != m.end() && !it->second.CurrentValue.empty();
}

std::string Value(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

}  // namespace

Result<std::shared_ptr<axis::EventStream>> runEventStream(const Context& ctx,
                                                          std::shared_ptr<devicerequester::Requester> req,
                                                          const std::string& topic, const std::string& filter,
                                                          const std::string& name, axis::EventHandler handler,
                                                          const ServiceOptions& opts) {
  auto s = axis::NewEventStream(ctx,
                                {axis::WithDeviceRequester(std::move(req)), axis::WithTLS(false),
                                 axis::WithReconnectInterval(opts.reconnectInterval), axis::WithEventTopic(topic),
                                 axis::WithEventContentFilter(filter)},
                                opts.runner);
  // The handler is set before Start, so no event can arrive without one.
  s->SetEventHandler(std::move(handler));
  if (auto r = s->Start(); !r) {
    logger::Error(Sprintf("failed to start %s event stream", name), {logger::Err(r.error())});
    return errors::Fail(r.error());
  }
  logger::Debug(Sprintf("%s event stream started", name));
  // Stopping is quick (it closes the connection and cancels the timer), so it
  // runs on whichever thread ends the context. The registration lives as long as
  // the stream.
  auto reg = std::make_shared<context::Registration>();
  // The cancel callback holds the stream weakly: if the stream is already gone, a late
  // cancellation finds nothing to stop.
  std::weak_ptr<axis::EventStream> weak = s;
  *reg = ctx.OnCancel([weak, name] {
    logger::Debug(Sprintf("context cancelled, stopping %s event stream", name));
    if (auto st = weak.lock()) st->Stop();
    logger::Debug(Sprintf("%s event stream stopped", name));
  });
  // The returned pointer shares the stream's address but has its own deleter. When its last copy
  // goes, the cancel callback is unregistered first and then the inner reference is dropped; the
  // deleter itself deletes nothing.
  return std::shared_ptr<axis::EventStream>(s.get(), [s, reg](axis::EventStream*) mutable {
    reg->Reset();
    s.reset();
  });
}

// ---- address changes ----

IPChangedEventService::IPChangedEventService(std::shared_ptr<devicerequester::Requester> req,
                                             std::shared_ptr<capabilities::Manager> cm,
                                             std::shared_ptr<CapabilitiesPublisher> publisher, ServiceOptions opts)
    : deviceRequester_(std::move(req)), cm_(std::move(cm)), publisher_(std::move(publisher)), opts_(std::move(opts)) {}

Result<void> IPChangedEventService::Run(const Context& ctx) {
  // Stored before the stream starts, because an event may come at once and its push job is
  // submitted with this context.
  ctx_ = ctx;
  // The service owns the stream and the stream holds the handler, so a strong pointer in the
  // handler would be a cycle that keeps both alive. The service must itself be owned by a
  // shared_ptr, or this pointer is empty and events are dropped.
  std::weak_ptr<IPChangedEventService> weak = weak_from_this();
  auto s = runEventStream(
      ctx, deviceRequester_, IPChangedTopic, "", "IP change",
      [weak](const axis::EventNotification& n) {
        if (auto self = weak.lock()) self->onEvent(n);
      },
      opts_);
  if (!s) return errors::Fail(s.error());
  stream_ = *s;
  return errors::Ok();
}

void IPChangedEventService::onEvent(const axis::EventNotification& n) {
  auto addr = axis::ExtractIPAddressFromEvent(&n);
  if (!addr) {
    logger::Error("failed to extract network address", {logger::Err(addr.error())});
    return;
  }
  // An event that names no interface still goes through, with an empty interface name.
  ipChange c{*addr, Value(n.Message.Source, "interface")};
  // The camera may announce changes as fast as it likes: one line per interval
  // and interface, with their count; the push itself always takes the latest.
  repeats_.Log(logger::Get(), logging::Level::Info, "network address changed, queueing push to DMS", c.interfaceName,
               {logger::String("interface", c.interfaceName), logger::String("address", c.address)});
  requestIPPush(std::move(c));
}

// Works as a queue with one slot: if addresses B and C arrive while A is being pushed, C
// overwrites B and the same job pushes A and then C.
void IPChangedEventService::requestIPPush(ipChange c) {
  std::lock_guard l(pendingMu_);
  pendingIP_ = std::move(c);  // the latest address wins
  if (pushing_) return;       // the running job takes it when its push is done
  pushing_ = true;
  // The job holds a strong reference, so the service outlives a push that is queued or running.
  auto self = shared_from_this();
  task::OrDefault(opts_.runner.pool)->Submit(ctx_, "ip-push", [self](const Context& ctx) { self->drain(ctx); });
}

void IPChangedEventService::drain(const Context& ctx) {
  for (;;) {
    ipChange c;
    {
      std::lock_guard l(pendingMu_);
      // The slot is checked and pushing_ cleared under one lock. Were they apart, an address
      // stored in between would see pushing_ still true, submit no job and stay unsent. When the
      // context has ended, a pending address is left where it is.
      if (!pendingIP_ || ctx.Done()) {
        pushing_ = false;
        return;
      }
      c = std::move(*pendingIP_);
      pendingIP_.reset();
    }
    // The push runs outside pendingMu_, so event callbacks can replace the pending address
    // meanwhile. A failed push is logged and not queued again; the loop goes on with a newer
    // address if there is one.
    if (auto r = pushIPAddressToDMS(ctx, c.address); !r) {
      logger::Error(ctx, "failed to push IP address to DMS", {logger::String("interface", c.interfaceName),
                                                         logger::String("address", c.address),
                                                         logger::Err(r.error())});
    } else {
      logger::Info("IP address pushed to DMS",
                   {logger::String("interface", c.interfaceName), logger::String("address", c.address)});
    }
  }
}

Result<void> IPChangedEventService::pushIPAddressToDMS(const Context& ctx, const std::string& address) {
  auto r = publisher_->Publish(
      ctx, opts_.publishRetry,
      [&]() -> Result<std::pair<capabilities::DeviceCapabilityRequest, bool>> {
        // This limit covers the read alone; the post runs on the caller's context with the
        // publisher's retry settings.
        auto [rctx, cancel] = context::WithTimeout(ctx, kReadTimeout);
        auto read = cm_->ReadAll(rctx);
        cancel();
        if (!read) {
          return errors::Fail(Errorf("[IPChangedEventService] Failed to read all capabilities: %v", read.error()));
        }
        capabilities::DeviceCapabilityRequest doc = cm_->DeviceCapabilityRequest();
        // The address from the event replaces whatever the read returned, in both value fields. A
        // document without this key is posted without the address.
        if (auto it = doc.Device.find("device_local_ip"); it != doc.Device.end()) {
          it->second.SetValue = address;
          it->second.CurrentValue = address;
        }
        return std::make_pair(std::move(doc), true);
      });
  if (!r) return errors::Fail(Errorf("[IPChangedEventService] Failed to post capabilities: %v", r.error()));
  return errors::Ok();
}

// ---- new recordings ----

std::string xpathStringLiteral(const std::string& s) {
  // XPath 1.0 string literals have no escape character, so the text is wrapped in whichever quote
  // it does not contain.
  if (s.find('"') == std::string::npos) return "\"" + s + "\"";
  if (s.find('\'') == std::string::npos) return "'" + s + "'";
  // With both quotes present, the text is split at each double quote. For example, a"b'c gives the
  // parts a and b'c, and the result is concat("a", '"', "b'c").
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t q = s.find('"', start);
    parts.push_back(s.substr(start, q == std::string::npos ? std::string::npos : q - start));
    if (q == std::string::npos) break;
    start = q + 1;
  }
  std::vector<std::string> pieces;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Empty parts, as from a leading or doubled double quote, add no piece. At least two pieces
    // remain, as concat requires: one double quote and the part that holds the apostrophe.
    if (!parts[i].empty()) pieces.push_back("\"" + parts[i] + "\"");
    if (i + 1 < parts.size()) pieces.push_back("'\"'");
  }
  std::string out = "concat(";
  for (size_t i = 0; i < pieces.size(); ++i) out += (i ? ", " : "") + pieces[i];
  return out + ")";
}

std::string recordingRuleContentFilter(const std::vector<std::string>& ruleNames) {
  std::string out;
  for (const auto& n : ruleNames) {
    // An empty name adds no condition, so a list of nothing but empty names gives an empty filter.
    if (n.empty()) continue;
    // Testing the output and not the index keeps a skipped first name from leaving a leading "or".
    if (!out.empty()) out += " or ";
    out += "boolean(//SimpleItem[@Name=\"name\" and @Value=" + xpathStringLiteral(n) + "])";
  }
  return out;
}

// The header declares this type by name alone, so it needs no Boost include for the timer.
struct RecordingEventService::Timer {
  explicit Timer(boost::asio::io_context& io) : t(io) {}
  boost::asio::steady_timer t;
};

RecordingEventService::RecordingEventService(std::shared_ptr<devicerequester::Requester> req,
                                             std::shared_ptr<capabilities::Manager> cm,
                                             std::shared_ptr<CapabilitiesPublisher> publisher,
                                             std::function<std::vector<std::string>()> ruleNames, ServiceOptions opts)
    : deviceRequester_(std::move(req)),
      cm_(std::move(cm)),
      publisher_(std::move(publisher)),
      ruleNames_(std::move(ruleNames)),
      opts_(std::move(opts)) {}

Result<void> RecordingEventService::Run(const Context& ctx) {
  ctx_ = ctx;
  // Without a ruleNames_ callback the list is empty, and so is the filter. The filter is fixed for
  // the life of this stream; later changes to the rules do not reach it.
  const std::string filter = recordingRuleContentFilter(ruleNames_ ? ruleNames_() : std::vector<std::string>{});
  std::weak_ptr<RecordingEventService> weak = weak_from_this();
  auto s = runEventStream(
      ctx, deviceRequester_, RecorderStatusTopic, filter, "recording",
      [weak](const axis::EventNotification& n) {
        if (auto self = weak.lock()) self->onEvent(n);
      },
      opts_);
  if (!s) return errors::Fail(s.error());
  stream_ = *s;
  return errors::Ok();
}

void RecordingEventService::onEvent(const axis::EventNotification& n) {
  logger::Debug("received RecorderStatus event",
                {logger::String("topic", n.Topic), logging::Any("source", nlohmann::ordered_json(n.Message.Source)),
                 logging::Any("key", nlohmann::ordered_json(n.Message.Key)),
                 logging::Any("data", nlohmann::ordered_json(n.Message.Data))});
  // The status is compared without regard to case, and an event without one gives an empty string
  // and is dropped here.
  if (strings::ToLower(Value(n.Message.Data, "status")) != "created") return;
  logger::Info("recording created", {logger::String("source", Value(n.Message.Source, "name"))});
  signal();
}

// Merges bursts of events into few refreshes. The service is idle, settling (a timer runs) or
// refreshing (a job is queued or running), and mu_ guards the flags that say which.
void RecordingEventService::signal() {
  std::lock_guard l(mu_);
  if (ctx_.Done()) return;
  // However many events come during a refresh, they leave one flag, which refresh() turns into one
  // more round.
  if (refreshing_) {
    again_ = true;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!settling_) {
    settling_ = true;
    // The deadline is set by the first event of a burst and later ones do not move it. This first
    // wait is settleDelay itself, not cut to the deadline.
    deadline_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts_.maxSettleDelay);
    startSettleTimer(opts_.settleDelay);
    return;
  }
  // Each further event restarts the quiet time, but not past the deadline. With 5 s and 30 s, an
  // event at 3 s moves the refresh to 8 s, and one at 28 s moves it to 30 s, not 33 s. Past the
  // deadline the wait is zero.
  auto left = std::max<std::chrono::nanoseconds>(deadline_ - now, std::chrono::nanoseconds::zero());
  startSettleTimer(std::min(opts_.settleDelay, left));
}

// Under mu_. A new timer replaces the running one, which then does nothing.
void RecordingEventService::startSettleTimer(std::chrono::nanoseconds d) {
  // Asio does not run the old callback inside cancel(), so that callback's lock on mu_ cannot
  // deadlock with the one held here.
  if (timer_) timer_->t.cancel();
  auto t = std::make_shared<Timer>(runtime::IoContext(*runtime::OrDefault(opts_.runner.runtime)));
  timer_ = t;
  t->t.expires_after(d);
  // The callback keeps both the service and its timer alive until it has run, even after timer_
  // points to a newer one.
  auto self = shared_from_this();
  t->t.async_wait([self, t](const boost::system::error_code& ec) {
    std::lock_guard l(self->mu_);
    // A timer that has already expired can no longer be cancelled and calls back without an error
    // code; comparing it with timer_ catches that case.
    if (ec || self->timer_ != t) return;
    self->timer_.reset();
    self->settling_ = false;
    if (self->ctx_.Done()) return;
    // Settling ends and refreshing begins under the same lock, so signal() cannot find the service
    // idle in between and start a second timer.
    self->refreshing_ = true;
    task::OrDefault(self->opts_.runner.pool)
        ->Submit(self->ctx_, "recording-refresh", [self](const Context& ctx) { self->refresh(ctx); });
  });
}

void RecordingEventService::refresh(const Context& ctx) {
  // Runs without mu_, so that signal() can record new events during the reads and the post.
  if (auto r = refreshAndPublish(ctx); !r) {
    logger::Error(ctx, "failed to refresh capabilities after recording created", {logger::Err(r.error())});
  }
  std::lock_guard l(mu_);
  refreshing_ = false;
  // A failed refresh is not repeated by itself; another round needs an event that came in
  // meanwhile.
  if (!again_ || ctx.Done()) return;
  again_ = false;
  // The extra round waits out a fresh settle time with a new deadline, counted from the end of
  // this refresh and not from the event that asked for it.
  settling_ = true;
  deadline_ = std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts_.maxSettleDelay);
  startSettleTimer(opts_.settleDelay);
}

Result<void> RecordingEventService::refreshAndPublish(const Context& ctx) {
  // The whole loop of re-reads runs inside the builder, so the publisher's mutex is held during
  // its pauses and pushes from the other services wait.
  auto r = publisher_->Publish(ctx, opts_.publishRetry,
                               [&]() -> Result<std::pair<capabilities::DeviceCapabilityRequest, bool>> {
                                 auto doc = readAllUntilRecordingDataReady(ctx);
                                 if (!doc) return errors::Fail(doc.error());
                                 return std::make_pair(std::move(*doc), true);
                               });
  if (!r) return errors::Fail(Errorf("failed to refresh/post capabilities: %w", r.error()));
  logger::Info("capabilities refreshed and pushed to DMS after recording created");
  return errors::Ok();
}

Result<capabilities::DeviceCapabilityRequest> RecordingEventService::readAllUntilRecordingDataReady(
    const Context& ctx) {
  capabilities::DeviceCapabilityRequest latest;
  // Six retries make up to seven attempts; with the default pause of 2 s, that is about 12 s of
  // waiting besides the reads.
  const utils::RetryConfig rc{.MaxRetries = 6,
                              .RetryDelay = opts_.readRetryDelay,
                              .RetryableErrors = {ErrRecordingDataNotReady().What()},
                              .Timeout = kReadTimeout};
  auto r = utils::DoWithRetry(
      ctx,
      [&](const Context& actx) -> Result<void> {
        if (auto read = cm_->ReadAll(actx); !read) return read;
        // Stored before the check, so that when the retries run out the last snapshot is there to
        // publish.
        latest = cm_->DeviceCapabilityRequest();
        for (const auto& ch : latest.Channels) {
          // Disabled channels are not waited for; with no channel enabled, the first successful
          // read is enough.
          if (!ch.Enabled) continue;
          if (!Present(ch.Capabilities, "recording_fps") || !Present(ch.Capabilities, "recording_resolution")) {
            return errors::Fail(ErrRecordingDataNotReady());
          }
        }
        return errors::Ok();
      },
      rc);
  if (!r) {
    // Missing recording data does not hold back the rest of the document. Any other error, such as
    // a failed read, is returned, even if an earlier attempt left a snapshot.
    if (r.error().Is(ErrRecordingDataNotReady())) {
      logger::Warn("recording fps/resolution still not available after retries, publishing best-effort snapshot");
      return latest;
    }
    return errors::Fail(Errorf("failed to read all capabilities: %w", r.error()));
  }
  return latest;
}

// ---- the device link ----

DeviceLinkWatcher::DeviceLinkWatcher(std::shared_ptr<capabilities::Manager> cm,
                                     std::shared_ptr<CapabilitiesPublisher> publisher,
                                     std::chrono::nanoseconds pollInterval, ServiceOptions opts)
    : cm_(std::move(cm)),
      publisher_(std::move(publisher)),
      pollInterval_(pollInterval > std::chrono::nanoseconds::zero() ? pollInterval
                                                                     : std::chrono::nanoseconds(std::chrono::minutes(5))),
      opts_(std::move(opts)) {}

// The poll's callback holds a plain this, so the loop is closed before the members are destroyed.
DeviceLinkWatcher::~DeviceLinkWatcher() { loop_.Close(); }

void DeviceLinkWatcher::Run(const Context& ctx, const capabilities::DeviceCapabilityRequest& published) {
  {
    std::lock_guard l(mu_);
    // Starting from the value already published keeps the first poll from pushing it again. If the
    // document lacks the key, last_ stays as it was, empty on a first Run, and a non-empty
    // template found later counts as a change.
    if (auto it = published.Device.find("device_link_template"); it != published.Device.end()) {
      last_ = it->second.CurrentValue;
    }
  }
  // The first check comes one interval after Run, not at once.
  loop_ = task::Every(opts_.runner.runtime, opts_.runner.pool, ctx,
                      {.period = pollInterval_, .jitter = 0, .first_tick_now = false, .name = "device-link-watcher"},
                      [this](const Context& c) {
                        if (c.Done()) {
                          logger::Debug("context cancelled, stopping device link watcher");
                          return;
                        }
                        checkAndPublish(c);
                      });
}

std::string DeviceLinkWatcher::Last() {
  std::lock_guard l(mu_);
  return last_;
}

void DeviceLinkWatcher::checkAndPublish(const Context& ctx) {
  // A copy is compared, so mu_ is not held during the read and the post.
  std::string previous = Last();
  std::optional<std::string> pushed;
  auto r = publisher_->Publish(
      ctx, opts_.publishRetry, [&]() -> Result<std::pair<capabilities::DeviceCapabilityRequest, bool>> {
        auto [rctx, cancel] = context::WithTimeout(ctx, kReadTimeout);
        auto read = cm_->ReadAll(rctx);
        cancel();
        if (!read) return errors::Fail(Errorf("failed to read capabilities: %w", read.error()));
        capabilities::DeviceCapabilityRequest doc = cm_->DeviceCapabilityRequest();
        auto it = doc.Device.find("device_link_template");
        // A missing or unchanged template makes the builder decline: Publish then succeeds without
        // a post and pushed stays empty.
        if (it == doc.Device.end() || it->second.CurrentValue == previous) return std::make_pair(std::move(doc), false);
        logger::Info("device link template changed, pushing to DMS",
                     {logger::String("previous", previous), logger::String("current", it->second.CurrentValue)});
        // Noted here but moved to last_ after the post has succeeded. If the post fails, last_
        // keeps the old value, so the next poll sees the difference again and makes another try.
        pushed = it->second.CurrentValue;
        return std::make_pair(std::move(doc), true);
      });
  if (!r) {
    logger::Error(ctx, "device link watcher: failed to publish capabilities", {logger::Err(r.error())});
    return;
  }
  if (!pushed) return;
  {
    std::lock_guard l(mu_);
    last_ = *pushed;
  }
  logger::Info("device link template pushed to DMS", {logger::String("value", *pushed)});
}

}  // namespace vexo::events
