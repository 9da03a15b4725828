/*
 * Keeps the capabilities of one camera, for the device and for each image channel, and serves them
 * from a cache. A full read finds the channel ids, gathers the data that the providers share, asks
 * each provider in turn and replaces the caches only at the end, publishing an immutable snapshot
 * with them. Full reads hold the cache lock for as long as the camera takes; the snapshot is
 * served without that lock and starts a background refresh when it is absent or too old.
 * Destruction cancels running requests and waits for that refresh.
 */
#include "src/models/axis_capabilities/manager.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "lib/camlib/vapix/operations.h"
#include "lib/camlib/vapix/paramcgi/paramcgi.h"
#include "lib/platform/format/format.h"
#include "lib/platform/strings/strings.h"
#include "lib/platform/task/pool.h"
#include "lib/platform/taskgroup/taskgroup.h"
#include "src/infrastructure/config/channel/channel.h"
#include "src/interface/options/options.h"
#include "src/logger/logger.h"
#include "src/models/axis_capabilities/camera_requests.h"

namespace vexo::axis_capabilities {

namespace opt = interface_options;
using capabilities::Capability;
using capabilities::CapabilityMap;
using capabilities::Channel;
using Doc = capabilities::DeviceCapabilityRequest;

namespace {

// Used both as the group asked for and as the key looked up in the answer, so the two cannot drift
// apart.
constexpr const char* kNbrOfSources = "root.ImageSource.NbrOfSources";
constexpr const char* kNumberOfSourcesKey = "device_number_of_image_sources";
// A snapshot older than this starts a background refresh when read.
constexpr int64_t kStaleAfterNanos = int64_t{600} * 1'000'000'000;
// More image sources than this is no camera's answer; it is treated as
// unreadable rather than building that many channel tables.
constexpr int64_t kMaxImageSources = 64;

CapabilityMap CopyMap(const CapabilityMap& m) { return m; }

// Lists each key with its provider's address, parted by single spaces; an empty table gives
// "map[]".
std::string ProvidersText(const ProviderMap& m) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) s += " ";
    first = false;
    char ptr[32];
    std::snprintf(ptr, sizeof ptr, "%p", static_cast<const void*>(v.get()));
    s += k + ":" + ptr;
  }
  return s + "]";
}

}  // namespace

// Built once, on first use, so each caller gets the same error object.
const errors::Error& ErrCapabilitiesNotReady() {
  static const errors::Error e = errors::Error::New("capabilities not ready yet, warming up");
  return e;
}

// The context is a child of the caller's and is also cancelled through a hook on the manager's, so
// whichever ends first ends the call.
Manager::CallContext::CallContext(const Context& caller, const Context& manager) {
  auto [ctx, cancel] = context::WithCancel(caller);
  ctx_ = ctx;
  cancel_ = cancel;
  stop_ = manager.OnCancel(cancel_);
}

// The hook on the manager's context goes first, then the child context is ended, so nothing of a
// finished call stays attached to the long-lived manager.
Manager::CallContext::~CallContext() {
  stop_.Reset();
  cancel_();
}

// Only the clock and the channel table builder have a fallback here. The requester and the channel
// lookup are used without a check later, so they have to be given.
Manager::Manager(ManagerOptions opts) : opts_(std::move(opts)) {
  auto [ctx, cancel] = context::WithCancel(opts_.ctx);
  ctx_ = ctx;
  cancel_ = cancel;
  if (!opts_.now) {
    opts_.now = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  if (!opts_.channelProviders) opts_.channelProviders = getChannelCapabilityProviders;
}

// Cancelling comes first, so a refresh waiting for the camera ends soon. The flag is set under the
// mutex so that a job still queued sees it and leaves the caches alone. The wait gives up the
// mutex while it sleeps, which lets the job take it to report its end.
Manager::~Manager() {
  cancel_();
  std::unique_lock lk(refresh_->mu);
  refresh_->closing = true;
  refresh_->cv.wait(lk, [this] { return !refresh_->running; });
}

std::shared_ptr<Manager> NewAxisCapabilitiesManager(ManagerOptions opts) {
  return std::make_shared<Manager>(std::move(opts));
}

int64_t Manager::nowNanos() const { return opts_.now(); }

// --- internal camera ids ----------------------------------------------------

errors::Result<int64_t> getNumberOfImageSources(const Context& ctx, devicerequester::Requester& req) {
  auto text = sendRequest(ctx, vapix::kParam.Method, req, req.URL({std::string(vapix::kParam.Path)}), std::nullopt,
                          {opt::Query("action", "list"), opt::Query("group", kNbrOfSources),
                           opt::Query("responseformat", "rfc")});
  if (!text) return errors::Fail(Errorf("unable to read number of image sources: %w", text.error()));
  // A request that succeeded can still lack the parameter, and that is an error of its own.
  std::optional<std::string_view> value = paramcgi::Find(*text, kNbrOfSources);
  if (!value) return errors::Fail(Errorf("parameter %q not found in response", kNbrOfSources));
  auto n = strings::Atoi(*value);
  if (!n) return errors::Fail(Errorf("unable to parse number of image sources %q: %w", std::string(*value), n.error()));
  // Zero, negative and very large numbers are returned as they are; the caller decides what to do
  // with them.
  return *n;
}

// The result has at least one id, whatever goes wrong: 3 gives I0, I1 and I2, while a failed read,
// 0 or 65 gives I0 alone.
std::vector<std::string> internalCameraIDsFromImageSources(const Context& ctx, devicerequester::Requester& req) {
  int64_t n = 1;
  auto r = getNumberOfImageSources(ctx, req);
  if (!r) {
    logger::Warn("unable to read number of image sources, assuming single sensor", {logger::Err(r.error())});
  } else {
    n = *r;
  }
  if (n < 1) n = 1;
  if (n > kMaxImageSources) {
    logger::Warn("unable to read number of image sources, assuming single sensor",
                 {logger::Err(Errorf("%d image sources is beyond %d", n, kMaxImageSources))});
    n = 1;
  }
  std::vector<std::string> ids;
  for (int64_t i = 0; i < n; ++i) ids.push_back(Sprintf("I%d", i));
  return ids;
}

// Runs under cacheLock_, which its callers hold, since it fills two cached members. A list that
// came from the fallback is kept as well, so a camera whose optics answer failed once is not asked
// again for the ids.
std::vector<std::string> Manager::resolveInternalCameraIDs(const Context& ctx) {
  // An empty list counts as not resolved yet. If the optics name no ids, the next call comes
  // through here again but reuses the stored optics answer.
  if (!internalCameraIDs_.empty()) return internalCameraIDs_;
  // Without discovery data the optics request is simply tried, and its failure leads to the
  // fallback.
  if (!opts_.discovery || opts_.discovery->HasAPI("optics-control")) {
    if (!opticsCapabilitiesCache_) {
      auto caps = getOpticsCapabilities(ctx, *opts_.req);
      if (!caps) {
        logger::Warn("optics capabilities unavailable, falling back to image source count", {logger::Err(caps.error())});
        internalCameraIDs_ = internalCameraIDsFromImageSources(ctx, *opts_.req);
        return internalCameraIDs_;
      }
      opticsCapabilitiesCache_ = std::make_shared<const OpticsCapabilities>(std::move(*caps));
    }
    internalCameraIDs_ = opticsCapabilitiesCache_->OpticsIDs();
    return internalCameraIDs_;
  }
  logger::Info("optics-control.cgi not available, determining internal camera IDs from image source count");
  internalCameraIDs_ = internalCameraIDsFromImageSources(ctx, *opts_.req);
  return internalCameraIDs_;
}

// Waits while a full read holds the lock, even when the ids are already known.
std::vector<std::string> Manager::GetInternalCameraIDs(const Context& caller) {
  std::lock_guard lk(cacheLock_);
  CallContext call(caller, ctx_);
  return resolveInternalCameraIDs(call.ctx());
}

// --- read data ------------------------------------------------------------

ParameterMap readAllParameters(const Context& ctx, devicerequester::Requester& req) {
  // No group is given, so the camera lists all its parameters. A failed request gives an empty
  // map, which the caller cannot tell from an empty list; only the log shows the difference.
  auto text = sendRequest(ctx, vapix::kParam.Method, req, req.URL({std::string(vapix::kParam.Path)}), std::nullopt,
                          {opt::Query("action", "list"), opt::Query("responseformat", "rfc")});
  if (!text) {
    logger::Warn("unable to read all parameters", {logger::Err(text.error())});
    return {};
  }
  return paramcgi::Map(*text);
}

// All or nothing: one channel without a recording fails the whole map. No ids give an empty map
// and success.
errors::Result<RecordingMap> Manager::getRecordings(const Context& ctx, const std::vector<std::string>& ids) {
  // Every id is looked up before any task starts, so no task is ever left
  // running behind an early return.
  std::vector<std::pair<std::string, std::string>> rules;
  for (const auto& id : ids) {
    auto [rc, found] = RecordingConfigOf(opts_.recordingConfigs.get(), id);
    if (!found) return errors::Fail(Errorf("channel %s have no recordings configuration in this device", id));
    rules.emplace_back(id, rc.RecordingRuleName);
  }
  RecordingMap result;
  std::mutex mu;
  // Each task writes only its own slot, so these need no lock; the shared map does.
  std::vector<errors::Error> errs(rules.size());
  {
    // Each read keeps ctx itself: one channel's failure does not end the others.
    taskgroup::TaskGroup reads(ctx, 0, opts_.pool);
    for (size_t i = 0; i < rules.size(); ++i) {
      // The index is captured by value because the loop moves on while the task runs.
      reads.Go([&, i](const Context&) -> errors::Result<void> {
        const auto& [id, rule] = rules[i];
        auto rec = opts_.recordings->NewestOfRule(ctx, *opts_.req, rule);
        if (!rec) {
          errs[i] = Errorf("unable to get newest recordings for channel %s: %v", id, rec.error());
          return errors::Ok();
        }
        std::lock_guard lk(mu);
        result[id] = std::move(*rec);
        return errors::Ok();
      });
    }
    (void)reads.Wait();
  }
  // The error reported is the first in the order of the ids, not the first to happen.
  for (const auto& e : errs) {
    if (e) return errors::Fail(e);
  }
  // The map holds each id once, so a repeated id ends here too: two times "I0" gives one entry
  // against two ids.
  if (result.size() != ids.size()) {
    nlohmann::ordered_json recs = nlohmann::ordered_json::object();
    for (const auto& [id, r] : result) recs[id] = r.Status;
    logger::Error("unable to get any recordings for all affected channels",
                  {logger::Strings("imageSourceIds", ids), logger::String("recordings", recs.dump())});
    return errors::Fail(errors::Error::New("unable to get any recordings for all affected channels"));
  }
  return result;
}

// Collects what the providers share in one read, so they need not each ask the camera. A part that
// could not be read is left unset or empty and does not fail the call; the providers have to cope
// with its absence.
ReadData Manager::newReadData(const Context& ctx, bool withRecordings, const std::vector<std::string>& ids,
                              bool readAllParams, bool readOptics, WarningReads* warnings) {
  ReadData rd;
  rd.ctx = ctx;
  rd.req = opts_.req;
  rd.defaultConfig = opts_.defaultConfig;
  rd.recordingConfigs = opts_.recordingConfigs;
  rd.opticsCapabilities = opticsCapabilitiesCache_;
  // The recordings are fetched completely before the other reads start.
  if (withRecordings && opts_.recordings) {
    auto recs = getRecordings(ctx, ids);
    if (!recs) {
      logger::Error("newReadData: unable to get recordings after changing settings", {logger::Err(recs.error())});
    } else {
      rd.recordings = std::make_shared<const RecordingMap>(std::move(*recs));
    }
  }
  // Starts as an empty map rather than null, so providers get a map even when the list is not
  // read.
  std::shared_ptr<const ParameterMap> params = std::make_shared<const ParameterMap>();
  std::shared_ptr<const OpticsInfo> optics;
  {
    // The readers only log what fails: none ends the others.
    taskgroup::TaskGroup reads(ctx, 0, opts_.pool);
    if (opts_.defaultConfig) {
      // Each of these tasks writes a different variable, so no lock is needed as long as those are
      // read only after the wait.
      reads.Go([&](const Context&) -> errors::Result<void> {
        auto profiles = opts_.defaultConfig->GetProfileInfo(ctx, *opts_.req);
        if (!profiles) {
          logger::Warn("unable to read stream profiles", {logger::Err(profiles.error())});
          if (warnings) warnings->profilesError = profiles.error();
        } else {
          rd.profiles = std::make_shared<const cameraconfig::Profiles>(std::move(*profiles));
        }
        return errors::Ok();
      });
    }
    if (readAllParams) {
      reads.Go([&](const Context&) -> errors::Result<void> {
        params = std::make_shared<const ParameterMap>(readAllParameters(ctx, *opts_.req));
        return errors::Ok();
      });
    }
    if (readOptics) {
      reads.Go([&](const Context&) -> errors::Result<void> {
        auto info = getOpticsInfo(ctx, *opts_.req);
        if (!info) {
          logger::Warn("unable to read optics info", {logger::Err(info.error())});
          return errors::Ok();
        }
        optics = std::make_shared<const OpticsInfo>(std::move(*info));
        return errors::Ok();
      });
    }
    // The card size is read only for a caller that passes a place for the warnings.
    if (warnings && opts_.sdTotalSize) {
      reads.Go([&](const Context&) -> errors::Result<void> {
        warnings->sdTotalSize = opts_.sdTotalSize(ctx, *opts_.req);
        return errors::Ok();
      });
    }
    (void)reads.Wait();
  }
  // Moved only now, since the tasks hold references to both variables until the group has
  // finished.
  rd.parameters = std::move(params);
  rd.opticsInfo = std::move(optics);
  return rd;
}

// --- reading ----------------------------------------------------------------

namespace {

// A provider's read of a key, keeping the set value that cached (when given)
// holds for it: the value last asked for survives re-reads.
errors::Result<Capability> ReadKeepingSetValue(Provider& p, ReadData& rd, const std::string& key,
                                               const CapabilityMap* cached, const char* failure) {
  // The failure text is a format that takes the key first and then the error, so a new caller must
  // supply both places.
  auto c = p.Read(rd);
  if (!c) return errors::Fail(Errorf(failure, key, c.error()));
  if (cached) {
    auto it = cached->find(key);
    // Only this field is carried over; all else comes from the fresh read. A key without a cached
    // entry keeps what the provider returned.
    if (it != cached->end()) c->SetValue = it->second.SetValue;
  }
  return c;
}

}  // namespace

errors::Result<Capability> Manager::readDeviceCapability(ReadData& rd, const std::string& key) {
  auto p = opts_.deviceProviders.find(key);
  if (p == opts_.deviceProviders.end()) return errors::Fail(Errorf("could not find device capability '%s'", key));
  return readDeviceCapability(rd, key, *p->second);
}

errors::Result<Capability> Manager::readDeviceCapability(ReadData& rd, const std::string& key, Provider& p) {
  // The pointer leads into the cache itself, so the cache must not be replaced while the read
  // runs.
  return ReadKeepingSetValue(p, rd, key, deviceCapabilityCache_ ? &*deviceCapabilityCache_ : nullptr,
                             "unable to read device setting: %s. got error: %v");
}

errors::Result<Capability> Manager::readChannelCapability(ReadData& rd, size_t index, const std::string& key) {
  // Stands in for an index beyond the tables, so that case ends in the ordinary lookup error and
  // not in a read out of bounds.
  static const ProviderMap kNone;
  const ProviderMap& table = index < channelCapabilityProviders_.size() ? channelCapabilityProviders_[index] : kNone;
  auto p = table.find(key);
  if (p == table.end()) {
    return errors::Fail(Errorf("could not find channel capability provider '%s', providers: %s", key,
                               ProvidersText(table)));
  }
  return readChannelCapability(rd, index, key, *p->second);
}

errors::Result<Capability> Manager::readChannelCapability(ReadData& rd, size_t index, const std::string& key,
                                                          Provider& p) {
  // The cache can be shorter than the tables, on the first read or when the number of sources has
  // grown; there is then no set value to keep.
  return ReadKeepingSetValue(p, rd, key, index < channelCache_.size() ? &channelCache_[index].Capabilities : nullptr,
                             "unable to read channel setting: %s. got error: %v");
}

// Needs cacheLock_ held. The device is read before the channels, because one of its capabilities
// says how many channels there are. A key that fails is skipped, and as the new maps start empty,
// it is missing from the cache afterwards even if the previous read had it.
errors::Result<void> Manager::readAll(const Context& ctx) {
  std::vector<std::string> ids = resolveInternalCameraIDs(ctx);
  // The full parameter list is read only when there are earlier capabilities to go with it; the
  // gain provider, for one, needs both to answer without a request.
  const bool hasCache = (deviceCapabilityCache_ && !deviceCapabilityCache_->empty()) || !channelCache_.empty();
  // Has to follow the id lookup above, which is what loads the optics capabilities.
  const bool opticsAvailable = opticsCapabilitiesCache_ != nullptr;
  ReadData rd = newReadData(ctx, true, ids, hasCache, opticsAvailable);

  bool produced = false;
  CapabilityMap device;
  for (const auto& [key, provider] : opts_.deviceProviders) {
    // The same ReadData serves all providers, so the previous key's capability must be cleared
    // before the next read.
    rd.cachedCapability.reset();
    if (deviceCapabilityCache_) {
      auto cached = deviceCapabilityCache_->find(key);
      if (cached != deviceCapabilityCache_->end()) rd.cachedCapability = cached->second;
    }
    auto c = readDeviceCapability(rd, key);
    if (!c) {
      logger::Error(ctx, "unable to read device setting", {logger::String("setting", key), logger::Err(c.error())});
      continue;
    }
    // A capability without a type is left out silently and does not count as something read.
    if (c->Type.empty()) continue;
    device[key] = std::move(*c);
    produced = true;
  }

  // The number of channels stays 1 unless the device gave a usable one. "4" gives 4, "65" is
  // logged and gives 1, and "0" gives no channels at all, unlike the id lookup, which falls back
  // to one.
  int64_t n = 1;
  {
    auto it = device.find(kNumberOfSourcesKey);
    errors::Error err;
    if (it == device.end()) {
      err = errors::Error::New("capability not found");
    } else if (auto v = strings::Atoi(it->second.CurrentValue); !v) {
      err = v.error();
    } else if (*v > kMaxImageSources) {
      err = Errorf("%d image sources is beyond %d", *v, kMaxImageSources);
    } else {
      // A negative number becomes 0 here, since the conversion to an unsigned count below would
      // make it huge.
      n = std::max<int64_t>(0, *v);
    }
    if (err) {
      logger::Error("deviceCapabilities.NumberOfSources",
                    {logger::String("numberOfSources",
                                    it == device.end() ? "" : capabilities::ToJSON(it->second).dump()),
                     logger::Err(err)});
      n = 1;
    }
  }

  const size_t count = static_cast<size_t>(n);
  // Tables of channels that remain are kept from read to read, because providers may remember
  // things, as the gain provider does with its list. Only surplus ones are dropped and missing
  // ones added; an added table takes the next index and the optics state of this moment.
  if (channelCapabilityProviders_.size() > count) channelCapabilityProviders_.resize(count);
  while (channelCapabilityProviders_.size() < count) {
    channelCapabilityProviders_.push_back(
        opts_.channelProviders(static_cast<int64_t>(channelCapabilityProviders_.size()), opticsAvailable));
  }

  std::vector<Channel> channels;
  for (size_t j = 0; j < count; ++j) {
    CapabilityMap caps;
    for (const auto& [key, provider] : channelCapabilityProviders_[j]) {
      rd.cachedCapability.reset();
      // A channel beyond the cached ones has no earlier capability to offer.
      if (j < channelCache_.size()) {
        auto cached = channelCache_[j].Capabilities.find(key);
        if (cached != channelCache_[j].Capabilities.end()) rd.cachedCapability = cached->second;
      }
      auto c = readChannelCapability(rd, j, key);
      if (!c) {
        // This camera answer about a parameter is skipped without a log entry; other failures are
        // logged. Neither stops the channel.
        if (!c.error().Contains("# Error: Error -1 getting param in group")) {
          logger::Error(ctx, "unable to read channel setting", {logger::String("setting", key), logger::Err(c.error())});
        }
        continue;
      }
      if (c->Type.empty()) continue;
      caps[key] = std::move(*c);
      produced = true;
    }
    Channel ch;
    // The name comes from the position alone, I0 and then I1, and it is what Read compares with
    // the configured local id.
    ch.Name = Sprintf("I%d", static_cast<int64_t>(j));
    ch.Type = "video";
    ch.Enabled = true;
    ch.Capabilities = std::move(caps);
    channels.push_back(std::move(ch));
  }

  // A read cut short makes the remaining providers fail, so the maps may be only partly filled.
  // They are dropped here and the previous cache stays.
  if (ctx.Done()) return errors::Fail(Errorf("capabilities read aborted, keeping previous cache: %w", ctx.Err()));
  // With nothing read at all, the old cache is worth more than an empty one.
  if (!produced) return errors::Fail(errors::Error::New("failed to read any capabilities, see log for earlier errors"));
  // Both caches and the snapshot change together under the lock, after the last step that can fail
  // the read.
  deviceCapabilityCache_ = std::move(device);
  channelCache_ = std::move(channels);
  storeSnapshotLocked();
  return errors::Ok();
}

// The lock is held during all requests to the camera, so other users of the cache wait until the
// read is over.
errors::Result<void> Manager::ReadAll(const Context& caller) {
  std::lock_guard lk(cacheLock_);
  CallContext call(caller, ctx_);
  return readAll(call.ctx());
}

errors::Result<Doc> Manager::Read(const Context& caller, const std::string& channelID) {
  // Checked before the lock is taken, so an unknown channel fails at once, without waiting or
  // asking the camera.
  auto [cfg, found] = opts_.channels->GetByDMSChannel(channelID);
  if (!found) return errors::Fail(Errorf("channel %s have no mapping with local configuration in this device", channelID));
  std::lock_guard lk(cacheLock_);
  // An empty channel list counts as not read yet, so a camera that reports no sources is read
  // again at each call.
  if (!deviceCapabilityCache_ || channelCache_.empty()) {
    CallContext call(caller, ctx_);
    if (auto r = readAll(call.ctx()); !r) return errors::Fail(Errorf("unable to read all capabilities: %v", r.error()));
  }
  // The answer carries the whole device part but only the one channel that was asked for.
  for (const auto& ch : channelCache_) {
    if (ch.Name == cfg.OnDeviceID) {
      Doc doc;
      if (deviceCapabilityCache_) doc.Device = CopyMap(*deviceCapabilityCache_);
      doc.Channels.push_back(ch);
      return doc;
    }
  }
  return errors::Fail(Errorf("unable to find channel with local ID %v", cfg.OnDeviceID));
}

// --- snapshot -----------------------------------------------------------------

Doc Manager::copyCachesLocked() const {
  Doc doc;
  if (deviceCapabilityCache_) doc.Device = *deviceCapabilityCache_;
  doc.Channels = channelCache_;
  return doc;
}

// The snapshot is a copy, so later changes to the caches do not reach those who hold it. A reader
// between the two stores sees the new snapshot with the old time, which at most starts one refresh
// too many.
void Manager::storeSnapshotLocked() {
  snapshot_.store(std::make_shared<const Doc>(copyCachesLocked()));
  lastReadAt_.store(nowNanos());
}

// Takes the cache lock, so it can wait for a running read, and it does not start one itself:
// before the first read the channels are empty.
Doc Manager::DeviceCapabilityRequest() {
  std::lock_guard lk(cacheLock_);
  return copyCachesLocked();
}

// Does not wait for the camera. Null means that nothing has been read yet and a refresh was asked
// for; an old snapshot is still returned while its replacement is fetched.
std::shared_ptr<const Doc> Manager::CachedSnapshot() {
  auto snap = snapshot_.load();
  if (!snap) {
    refreshAsync();
    return nullptr;
  }
  // At exactly 600 seconds the snapshot still counts as fresh.
  if (nowNanos() - lastReadAt_.load() > kStaleAfterNanos) refreshAsync();
  return snap;
}

errors::Result<Doc> Manager::CachedCapabilities() {
  auto snap = CachedSnapshot();
  if (!snap) return errors::Fail(ErrCapabilitiesNotReady());
  return *snap;
}

namespace {

// Marks the refresh job ended when it goes, whether it ran or the pool dropped it.
struct RefreshEnd {
  explicit RefreshEnd(std::function<void()> f) : fn(std::move(f)) {}
  ~RefreshEnd() { fn(); }
  std::function<void()> fn;
};

}  // namespace

void Manager::refreshAsync() {
  bool expected = false;
  // Only the caller that turns the flag from false to true goes on; others return at once, so
  // refreshes do not pile up.
  if (!refreshInFlight_.compare_exchange_strong(expected, true)) return;
  // The job holds this state through its own pointer, so marking its end does not depend on the
  // manager still being there.
  std::shared_ptr<RefreshState> st = refresh_;
  {
    std::lock_guard lk(st->mu);
    // Set before the job is submitted; otherwise the destructor could find nothing to wait for
    // while the job is still in the queue.
    st->running = true;
  }
  // Shared between this function and the job. The end is marked when the last holder lets go,
  // which also happens if the job is discarded without running.
  auto end = std::make_shared<RefreshEnd>([st] {
    std::lock_guard lk(st->mu);
    st->running = false;
    st->cv.notify_all();
  });
  // The job touches the manager only while it is not closing; the destructor
  // waits for a job that has begun.
  task::Pool::Default()->Submit(Context{}, "capabilities refresh", [this, st, end](const Context&) mutable {
    bool closing = false;
    {
      std::lock_guard lk(st->mu);
      closing = st->closing;
    }
    if (!closing) {
      try {
        // Goes through the public method, which takes the cache lock. A failed read leaves the
        // snapshot as it was.
        if (auto r = ReadAll(ctx_); !r) {
          logger::Warn("background capabilities refresh failed, serving stale snapshot", {logger::Err(r.error())});
        }
      } catch (const std::exception& e) {
        logger::Error("panic in background capabilities refresh", {logger::String("panic", e.what())});
      } catch (...) {
        logger::Error("panic in background capabilities refresh", {logger::String("panic", "unknown failure")});
      }
      // Reached after a caught exception too, so later refreshes stay possible. It has to come
      // before the job lets go of its end marker, because the manager may be gone after that.
      refreshInFlight_.store(false);
    }
    // Lets go of the job's share now instead of when the pool destroys the function object, so a
    // waiting destructor is not held up by that.
    end.reset();
  });
}

}  // namespace vexo::axis_capabilities
