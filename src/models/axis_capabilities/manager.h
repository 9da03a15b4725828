// The capabilities manager: reads every capability of the camera through the
// provider tables, keeps the result in two caches under its cache lock, and
// publishes an immutable copy (the snapshot) that readers load without any lock.
//
// Threads: the manager has none of its own. Every call runs on the caller's
// thread and context (ended also when the manager goes), with the cache lock
// held for its whole run; inside a read, the parameter list and the optics
// state, and the newest recordings of each channel, are read at once as tasks
// of a task group (on the task groups' pool, not the process's: they wait on the
// camera), the caller running any task no worker has taken yet, and all of them
// have ended before the read goes on. A stale or missing snapshot starts at most
// one background refresh, a job on the process's pool, which the destructor
// cancels and waits for.
//
// A settings write resolves the document once into a WritePlan, refusing it
// whole before any camera call when an entry is unknown; the plan then drives
// the writes, the restarts, the read-back and the warning, which the write
// answers with.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/task/pool.h"
#include "src/infrastructure/apidiscovery/apidiscovery.h"
#include "src/infrastructure/recordings/recordings.h"
#include "src/infrastructure/config/channel/channel.h"
#include "src/interface/capabilities/capabilities.h"
#include "src/models/axis_capabilities/live_stream.h"
#include "src/models/axis_capabilities/optics.h"
#include "src/models/axis_capabilities/providers.h"
#include "src/models/axis_capabilities/read_data.h"

namespace vexo::axis_capabilities {

struct ManagerOptions {
  // The parent of the manager's own context: when it ends (or the manager
  // goes), the manager's background reads end, and so does every call, whatever
  // the caller's context.
  Context ctx;
  std::shared_ptr<devicerequester::Requester> req;   // the camera requester
  std::mutex* profileLock = nullptr;                 // the application's profile lock
  std::shared_ptr<cameraconfig::Config> defaultConfig;
  ProviderMap deviceProviders;
  std::shared_ptr<const apidiscovery::Discovery> discovery;  // null when discovery failed
  // Where the newest recording of a rule is read; null: recordings are not read.
  std::shared_ptr<recordings::Source> recordings;
  // The channels' recording profiles and rules, read by the providers and
  // updated when a recording rule is re-created; null: no channel has one.
  std::shared_ptr<channel::RecordingStore> recordingConfigs;
  // The channels' cloud ids and primary flag, which resolve a document's and a
  // request's channels; an empty store when none is given.
  std::shared_ptr<const channel::ChannelStore> channels = std::make_shared<channel::ChannelStore>();
  // Re-creating a channel's recording rule (the action service client stands
  // behind them); null: recordings cannot be restarted.
  std::function<errors::Result<void>(const Context&, devicerequester::Requester&, const std::string& ruleID)>
      removeActionRule;
  std::function<errors::Result<std::string>(const Context&, devicerequester::Requester&, const std::string& name,
                                            const std::string& primaryAction)>
      addActionRule;
  // The local video manager's live-stream restart; null: the one at
  // videoManagerAPI with a 10 s bound.
  LiveStreamRestartFunc restartLiveStream;
  std::string videoManagerAPI = "127.0.0.1:8010";
  // Pause between two looks at restarted recordings (tests shorten it).
  std::chrono::milliseconds recordingPollPause{100};
  // Pause between two looks at a moving lens after an optics write (tests
  // shorten it).
  std::chrono::milliseconds opticsPollPause{100};
  // The channel table of an image-source number (tests swap it).
  std::function<ProviderMap(int64_t index, bool opticsAvailable)> channelProviders = getChannelCapabilityProviders;
  // Wall clock in nanoseconds since the Unix epoch (tests move it).
  std::function<int64_t()> now;
  // Where the camera reads of a full read run side by side; null: the task
  // groups' pool.
  std::shared_ptr<task::Pool> pool;
  // The SD card's total size in bytes (the camera's disk list), read beside a
  // settings write's read-back for its retention warning, which weighs it
  // against the recordingConfigs; null, or no default configuration: a write
  // answers no warnings.
  std::function<errors::Result<int64_t>(const Context&, devicerequester::Requester&)> sdTotalSize;
};

// One settings document resolved before anything is written: the provider of
// every setting, and the channel configuration, image-source number and
// fallback of every channel entry. Made once per write, under the cache lock;
// the writes, the restart decisions, the channels whose recordings restart and
// the read-back all go by it, and nothing of it is looked up again.
struct WritePlan {
  struct Setting {
    std::string key;
    std::string value;  // the document's set_value
    std::shared_ptr<Provider> provider;
  };
  struct Channel {
    channel::ChannelConfig config;  // what it resolved to
    // The image-source number of the on-device id, set by the plan through
    // channel::indexFromImageSource: an id that is no "I<n>" is channel 0, and
    // only a negative n is below 0 (no channel's table: its settings are refused
    // by name).
    int64_t index = -1;
    bool fallback = false;          // reached by falling back to the primary channel
    std::string who;                // how the error texts name the channel
    std::vector<Setting> settings;
  };
  std::vector<Setting> device;    // in key order
  std::vector<Channel> channels;  // in document order, up to the first that fell back

  // A setting's provider asks for the recordings (the live stream) to be restarted.
  bool RestartRecordings() const;
  bool RestartStream() const;
  // The on-device ids of the channels, in order: whose recordings restart.
  std::vector<std::string> OnDeviceIDs() const;
};

// The error CachedCapabilities gives before the first good read; one value for
// the process, compared by identity.
const errors::Error& ErrCapabilitiesNotReady();

class Manager : public capabilities::Manager {
 public:
  explicit Manager(ManagerOptions opts);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  errors::Result<capabilities::DeviceCapabilityRequest> CachedCapabilities() override;
  std::shared_ptr<const capabilities::DeviceCapabilityRequest> CachedSnapshot() override;
  capabilities::DeviceCapabilityRequest DeviceCapabilityRequest() override;
  std::vector<std::string> GetInternalCameraIDs(const Context& ctx) override;
  errors::Result<capabilities::DeviceCapabilityRequest> Read(const Context& ctx, const std::string& channelID) override;
  errors::Result<void> ReadAll(const Context& ctx) override;
  errors::Result<capabilities::WriteResult> Write(const Context& ctx,
                                                  const capabilities::DeviceCapabilityRequest& doc) override;

  // Whether a background refresh runs now (tests).
  bool RefreshInFlight() const { return refreshInFlight_.load(); }

 private:
  friend class ManagerTestPeer;

  // A call's context: the caller's, ended also when the manager goes.
  class CallContext {
   public:
    CallContext(const Context& caller, const Context& manager);
    ~CallContext();
    CallContext(const CallContext&) = delete;
    CallContext& operator=(const CallContext&) = delete;
    const Context& ctx() const { return ctx_; }

   private:
    Context ctx_;
    CancelFunc cancel_;
    context::Registration stop_;
  };

  std::vector<std::string> resolveInternalCameraIDs(const Context& ctx);  // cache lock held
  errors::Result<void> readAll(const Context& ctx);     // cache lock held
  // What a write's read-back reads for its warnings besides the read data.
  struct WarningReads {
    errors::Result<int64_t> sdTotalSize = errors::Fail(errors::Error::New("not read"));
    errors::Error profilesError;  // why the read data holds no profiles
  };
  // warnings: also read the SD card's size beside the others, and keep why the
  // profiles could not be listed.
  ReadData newReadData(const Context& ctx, bool withRecordings, const std::vector<std::string>& ids,
                       bool readAllParams, bool readOptics, WarningReads* warnings = nullptr);
  errors::Result<capabilities::Capability> readDeviceCapability(ReadData& rd, const std::string& key);
  errors::Result<capabilities::Capability> readChannelCapability(ReadData& rd, size_t index, const std::string& key);
  // The same with the key's provider given (a write's plan holds it).
  errors::Result<capabilities::Capability> readDeviceCapability(ReadData& rd, const std::string& key, Provider& p);
  errors::Result<capabilities::Capability> readChannelCapability(ReadData& rd, size_t index, const std::string& key,
                                                                 Provider& p);
  errors::Result<RecordingMap> getRecordings(const Context& ctx, const std::vector<std::string>& ids);
  void storeSnapshotLocked();

  // The plan of a document, or the texts that refuse it whole.
  WritePlan planWrite(const capabilities::DeviceCapabilityRequest& doc, std::vector<std::string>& refusals);
  errors::Result<WritePlan::Channel> resolveChannelConfig(const capabilities::Channel& ch);
  std::pair<std::vector<std::string>, int> write(const Context& ctx, const WritePlan& plan);
  errors::Result<void> writeDeviceSettingValue(const Context& ctx, const WritePlan::Setting& s);
  errors::Result<void> writeChannelSettingValue(const Context& ctx, size_t index, const WritePlan::Setting& s);
  errors::Result<void> restartRecordings(const Context& ctx, const std::vector<std::string>& ids);
  errors::Result<void> restartStream(const Context& ctx);
  bool ensureRecordings(const Context& ctx, const std::vector<std::string>& ids);
  std::vector<std::string> verify(ReadData& rd, const WritePlan& plan);
  capabilities::WriteResult warningsAfterWrite(const ReadData& rd, const WarningReads& reads);
  void refreshAsync();
  capabilities::DeviceCapabilityRequest copyCachesLocked() const;
  int64_t nowNanos() const;

  ManagerOptions opts_;
  // The manager's own context: a child of the one it was given (the application's),
  // ended also by the destructor. A public call runs on its caller's context joined
  // to it (CallContext), so it ends when either does; the background refresh runs
  // on it alone, and so does a recording restart once its removal is sent.
  Context ctx_;
  CancelFunc cancel_;

  mutable std::mutex cacheLock_;
  // Guarded by cacheLock_.
  std::optional<capabilities::CapabilityMap> deviceCapabilityCache_;
  std::vector<capabilities::Channel> channelCache_;
  std::vector<ProviderMap> channelCapabilityProviders_;
  std::shared_ptr<const OpticsCapabilities> opticsCapabilitiesCache_;
  std::vector<std::string> internalCameraIDs_;

  std::atomic<std::shared_ptr<const capabilities::DeviceCapabilityRequest>> snapshot_;
  std::atomic<int64_t> lastReadAt_{0};
  std::atomic<bool> refreshInFlight_{false};

  // The background refresh's state, shared with its pool job so that a job
  // taken by a worker after the manager has gone touches nothing of it.
  struct RefreshState {
    std::mutex mu;
    std::condition_variable cv;
    bool running = false;  // a job is between its start and its end
    bool closing = false;  // the manager is going: a job not yet started does nothing
  };
  std::shared_ptr<RefreshState> refresh_ = std::make_shared<RefreshState>();
};

std::shared_ptr<Manager> NewAxisCapabilitiesManager(ManagerOptions opts);

// Package helpers of a full read.
std::vector<std::string> internalCameraIDsFromImageSources(const Context& ctx, devicerequester::Requester& req);
errors::Result<int64_t> getNumberOfImageSources(const Context& ctx, devicerequester::Requester& req);
ParameterMap readAllParameters(const Context& ctx, devicerequester::Requester& req);

}  // namespace vexo::axis_capabilities
