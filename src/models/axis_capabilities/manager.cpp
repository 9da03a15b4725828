#include "src/models/axis_capabilities/manager.h"

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "lib/camlib/vapix/operations.h"
#include "lib/camlib/vapix/paramcgi/paramcgi.h"
#include "lib/platform/format/format.h"
#include "lib/platform/task/pool.h"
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

constexpr const char* kNbrOfSources = "root.ImageSource.NbrOfSources";
constexpr const char* kNumberOfSourcesKey = "device_number_of_image_sources";
// A snapshot older than this starts a background refresh when read.
constexpr int64_t kStaleAfterNanos = int64_t{600} * 1'000'000'000;
// More image sources than this is no camera's answer; it is treated as
// unreadable rather than building that many channel tables.
constexpr int64_t kMaxImageSources = 64;

// strconv.Atoi's reading: an optional sign and decimal digits, nothing else.
errors::Result<int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || (digits[0] == '-' && s[0] == '+') || ec != std::errc() || p != digits.data() + digits.size()) {
    if (ec == std::errc::result_out_of_range) {
      return errors::Fail(Errorf("strconv.Atoi: parsing %q: value out of range", std::string(s)));
    }
    return errors::Fail(Errorf("strconv.Atoi: parsing %q: invalid syntax", std::string(s)));
  }
  return v;
}

CapabilityMap CopyMap(const CapabilityMap& m) { return m; }

// Runs the jobs side by side on pool and returns once every one has ended. The
// caller runs each job no worker has taken by then itself: a read that runs on
// a worker of that pool (the background refresh) never waits on jobs queued
// behind busy workers, and at most the pool's workers and the caller run them.
// A job the pool drops (ctx ended first) is the caller's too; it sees ctx ended.
void RunSideBySide(task::Pool& pool, const Context& ctx, const char* name,
                   const std::vector<std::function<void()>>& jobs) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<bool> taken;
    size_t onWorkers = 0;  // taken by a worker and not yet ended
  };
  auto st = std::make_shared<State>();
  st->taken.assign(jobs.size(), false);
  auto take = [](State& s, size_t i) {
    std::lock_guard lk(s.mu);
    if (s.taken[i]) return false;
    s.taken[i] = true;
    return true;
  };
  for (size_t i = 1; i < jobs.size(); ++i) {
    // A job taken after the call has returned finds every job taken and touches
    // nothing of the caller's.
    pool.Submit(ctx, name, [st, i, job = &jobs[i]](const Context&) {
      {
        std::lock_guard lk(st->mu);
        if (st->taken[i]) return;
        st->taken[i] = true;
        ++st->onWorkers;
      }
      struct Ended {
        State& s;
        ~Ended() {
          std::lock_guard lk(s.mu);
          --s.onWorkers;
          s.cv.notify_all();
        }
      } ended{*st};
      (*job)();
    });
  }
  std::exception_ptr failed;
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (!take(*st, i)) continue;
    try {
      jobs[i]();
    } catch (...) {
      if (!failed) failed = std::current_exception();
    }
  }
  {
    std::unique_lock lk(st->mu);
    st->cv.wait(lk, [&] { return st->onWorkers == 0; });
  }
  if (failed) std::rethrow_exception(failed);
}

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

const errors::Error& ErrCapabilitiesNotReady() {
  static const errors::Error e = errors::Error::New("capabilities not ready yet, warming up");
  return e;
}

Manager::CallContext::CallContext(const Context& caller, const Context& manager) {
  auto [ctx, cancel] = context::WithCancel(caller);
  ctx_ = ctx;
  cancel_ = cancel;
  stop_ = manager.OnCancel(cancel_);
}

Manager::CallContext::~CallContext() {
  stop_.Reset();
  cancel_();
}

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
  opts_.pool = task::OrDefault(std::move(opts_.pool));
}

Manager::~Manager() {
  cancel_();
  std::unique_lock lk(refresh_->mu);
  refresh_->closing = true;
  refresh_->cv.wait(lk, [this] { return !refresh_->running; });
}

void Manager::WaitForRefresh() {
  std::unique_lock lk(refresh_->mu);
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
  std::optional<std::string_view> value = paramcgi::Find(*text, kNbrOfSources);
  if (!value) return errors::Fail(Errorf("parameter %q not found in response", kNbrOfSources));
  auto n = Atoi(*value);
  if (!n) return errors::Fail(Errorf("unable to parse number of image sources %q: %w", std::string(*value), n.error()));
  return *n;
}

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

std::vector<std::string> Manager::resolveInternalCameraIDs(const Context& ctx) {
  if (!internalCameraIDs_.empty()) return internalCameraIDs_;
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

std::vector<std::string> Manager::GetInternalCameraIDs(const Context& caller) {
  std::lock_guard lk(cacheLock_);
  CallContext call(caller, ctx_);
  return resolveInternalCameraIDs(call.ctx());
}

// --- read data ------------------------------------------------------------

ParameterMap readAllParameters(const Context& ctx, devicerequester::Requester& req) {
  auto text = sendRequest(ctx, vapix::kParam.Method, req, req.URL({std::string(vapix::kParam.Path)}), std::nullopt,
                          {opt::Query("action", "list"), opt::Query("responseformat", "rfc")});
  if (!text) {
    logger::Warn("unable to read all parameters", {logger::Err(text.error())});
    return {};
  }
  return paramcgi::Map(*text);
}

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
  std::vector<errors::Error> errs(rules.size());
  {
    std::vector<std::function<void()>> reads;
    reads.reserve(rules.size());
    for (size_t i = 0; i < rules.size(); ++i) {
      reads.emplace_back([&, i] {
        const auto& [id, rule] = rules[i];
        auto rec = opts_.recordings->NewestOfRule(ctx, *opts_.req, rule);
        if (!rec) {
          errs[i] = Errorf("unable to get newest recordings for channel %s: %v", id, rec.error());
          return;
        }
        std::lock_guard lk(mu);
        result[id] = std::move(*rec);
      });
    }
    RunSideBySide(*opts_.pool, ctx, "capabilities recordings read", reads);
  }
  for (const auto& e : errs) {
    if (e) return errors::Fail(e);
  }
  if (result.size() != ids.size()) {
    nlohmann::ordered_json recs = nlohmann::ordered_json::object();
    for (const auto& [id, r] : result) recs[id] = r.Status;
    logger::Error("unable to get any recordings for all affected channels",
                  {logger::Strings("imageSourceIds", ids), logger::String("recordings", recs.dump())});
    return errors::Fail(errors::Error::New("unable to get any recordings for all affected channels"));
  }
  return result;
}

ReadData Manager::newReadData(const Context& ctx, bool withRecordings, const std::vector<std::string>& ids,
                              bool readAllParams, bool readOptics) {
  ReadData rd;
  rd.ctx = ctx;
  rd.req = opts_.req;
  rd.defaultConfig = opts_.defaultConfig;
  rd.recordingConfigs = opts_.recordingConfigs;
  rd.opticsCapabilities = opticsCapabilitiesCache_;
  if (withRecordings && opts_.recordings) {
    auto recs = getRecordings(ctx, ids);
    if (!recs) {
      logger::Error("newReadData: unable to get recordings after changing settings", {logger::Err(recs.error())});
    } else {
      rd.recordings = std::make_shared<const RecordingMap>(std::move(*recs));
    }
  }
  std::shared_ptr<const ParameterMap> params = std::make_shared<const ParameterMap>();
  std::shared_ptr<const OpticsInfo> optics;
  {
    std::vector<std::function<void()>> reads;
    if (opts_.defaultConfig) {
      reads.emplace_back([&] {
        auto profiles = opts_.defaultConfig->GetProfileInfo(ctx, *opts_.req);
        if (!profiles) {
          logger::Warn("unable to read stream profiles", {logger::Err(profiles.error())});
        } else {
          rd.profiles = std::make_shared<const cameraconfig::Profiles>(std::move(*profiles));
        }
      });
    }
    if (readAllParams) {
      reads.emplace_back([&] { params = std::make_shared<const ParameterMap>(readAllParameters(ctx, *opts_.req)); });
    }
    if (readOptics) {
      reads.emplace_back([&] {
        auto info = getOpticsInfo(ctx, *opts_.req);
        if (!info) {
          logger::Warn("unable to read optics info", {logger::Err(info.error())});
          return;
        }
        optics = std::make_shared<const OpticsInfo>(std::move(*info));
      });
    }
    RunSideBySide(*opts_.pool, ctx, "capabilities read", reads);
  }
  rd.parameters = std::move(params);
  rd.opticsInfo = std::move(optics);
  return rd;
}

// --- reading ----------------------------------------------------------------

errors::Result<Capability> Manager::readDeviceCapability(ReadData& rd, const std::string& key) {
  auto p = opts_.deviceProviders.find(key);
  if (p == opts_.deviceProviders.end()) return errors::Fail(Errorf("could not find device capability '%s'", key));
  auto c = p->second->Read(rd);
  if (!c) return errors::Fail(Errorf("unable to read device setting: %s. got error: %v", key, c.error()));
  if (deviceCapabilityCache_) {
    auto cached = deviceCapabilityCache_->find(key);
    if (cached != deviceCapabilityCache_->end()) c->SetValue = cached->second.SetValue;
  }
  return c;
}

errors::Result<Capability> Manager::readChannelCapability(ReadData& rd, size_t index, const std::string& key) {
  static const ProviderMap kNone;
  const ProviderMap& table = index < channelCapabilityProviders_.size() ? channelCapabilityProviders_[index] : kNone;
  auto p = table.find(key);
  if (p == table.end()) {
    return errors::Fail(Errorf("could not find channel capability provider '%s', providers: %s", key,
                               ProvidersText(table)));
  }
  auto c = p->second->Read(rd);
  if (!c) return errors::Fail(Errorf("unable to read channel setting: %s. got error: %v", key, c.error()));
  if (index < channelCache_.size()) {
    auto cached = channelCache_[index].Capabilities.find(key);
    if (cached != channelCache_[index].Capabilities.end()) c->SetValue = cached->second.SetValue;
  }
  return c;
}

errors::Result<void> Manager::readAll(const Context& ctx) {
  std::vector<std::string> ids = resolveInternalCameraIDs(ctx);
  const bool hasCache = (deviceCapabilityCache_ && !deviceCapabilityCache_->empty()) || !channelCache_.empty();
  const bool opticsAvailable = opticsCapabilitiesCache_ != nullptr;
  ReadData rd = newReadData(ctx, true, ids, hasCache, opticsAvailable);

  bool produced = false;
  CapabilityMap device;
  for (const auto& [key, provider] : opts_.deviceProviders) {
    rd.cachedCapability.reset();
    if (deviceCapabilityCache_) {
      auto cached = deviceCapabilityCache_->find(key);
      if (cached != deviceCapabilityCache_->end()) rd.cachedCapability = cached->second;
    }
    auto c = readDeviceCapability(rd, key);
    if (!c) {
      logger::Error("unable to read device setting", {logger::String("setting", key), logger::Err(c.error())});
      continue;
    }
    if (c->Type.empty()) continue;
    device[key] = std::move(*c);
    produced = true;
  }

  int64_t n = 1;
  {
    auto it = device.find(kNumberOfSourcesKey);
    errors::Error err;
    if (it == device.end()) {
      err = errors::Error::New("capability not found");
    } else if (auto v = Atoi(it->second.CurrentValue); !v) {
      err = v.error();
    } else if (*v > kMaxImageSources) {
      err = Errorf("%d image sources is beyond %d", *v, kMaxImageSources);
    } else {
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
      if (j < channelCache_.size()) {
        auto cached = channelCache_[j].Capabilities.find(key);
        if (cached != channelCache_[j].Capabilities.end()) rd.cachedCapability = cached->second;
      }
      auto c = readChannelCapability(rd, j, key);
      if (!c) {
        if (!c.error().Contains("# Error: Error -1 getting param in group")) {
          logger::Error("unable to read channel setting", {logger::String("setting", key), logger::Err(c.error())});
        }
        continue;
      }
      if (c->Type.empty()) continue;
      caps[key] = std::move(*c);
      produced = true;
    }
    Channel ch;
    ch.Name = Sprintf("I%d", static_cast<int64_t>(j));
    ch.Type = "video";
    ch.Enabled = true;
    ch.Capabilities = std::move(caps);
    channels.push_back(std::move(ch));
  }

  if (ctx.Done()) return errors::Fail(Errorf("capabilities read aborted, keeping previous cache: %w", ctx.Err()));
  if (!produced) return errors::Fail(errors::Error::New("failed to read any capabilities, see log for earlier errors"));
  deviceCapabilityCache_ = std::move(device);
  channelCache_ = std::move(channels);
  storeSnapshotLocked();
  return errors::Ok();
}

errors::Result<void> Manager::ReadAll(const Context& caller) {
  std::lock_guard lk(cacheLock_);
  CallContext call(caller, ctx_);
  return readAll(call.ctx());
}

errors::Result<Doc> Manager::Read(const Context& caller, const std::string& channelID) {
  auto [cfg, found] = opts_.channels->GetByDMSChannel(channelID);
  if (!found) return errors::Fail(Errorf("channel %s have no mapping with local configuration in this device", channelID));
  std::lock_guard lk(cacheLock_);
  if (!deviceCapabilityCache_ || channelCache_.empty()) {
    CallContext call(caller, ctx_);
    if (auto r = readAll(call.ctx()); !r) return errors::Fail(Errorf("unable to read all capabilities: %v", r.error()));
  }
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

void Manager::storeSnapshotLocked() {
  snapshot_.store(std::make_shared<const Doc>(copyCachesLocked()));
  lastReadAt_.store(nowNanos());
}

Doc Manager::DeviceCapabilityRequest() {
  std::lock_guard lk(cacheLock_);
  return copyCachesLocked();
}

std::shared_ptr<const Doc> Manager::CachedSnapshot() {
  auto snap = snapshot_.load();
  if (!snap) {
    refreshAsync();
    return nullptr;
  }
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
  if (!refreshInFlight_.compare_exchange_strong(expected, true)) return;
  std::shared_ptr<RefreshState> st = refresh_;
  {
    std::lock_guard lk(st->mu);
    st->running = true;
  }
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
        if (auto r = ReadAll(ctx_); !r) {
          logger::Warn("background capabilities refresh failed, serving stale snapshot", {logger::Err(r.error())});
        }
      } catch (const std::exception& e) {
        logger::Error("panic in background capabilities refresh", {logger::String("panic", e.what())});
      } catch (...) {
        logger::Error("panic in background capabilities refresh", {logger::String("panic", "unknown failure")});
      }
      refreshInFlight_.store(false);
    }
    end.reset();
  });
}

}  // namespace vexo::axis_capabilities
