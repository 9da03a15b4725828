// The routes the cloud calls through the main tunnel: SD-card and recording
// statistics of a channel, the capability document (whole, or the device part
// with one channel), the settings write, the forced application check, and the
// log files. Every answer is written in one call, so through the tunnel it is
// one response frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"
#include "lib/platform/http/router.h"
#include "lib/platform/logging/repeat.h"
#include "src/controller/log_files.h"
#include "src/infrastructure/config/channel/config_store.h"
#include "src/infrastructure/config/channel/channel.h"
#include "src/interface/capabilities/capabilities.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/interface/monitor/monitor.h"

namespace vexo::controller {

// How the HTTP surface reaches the orchestrator.
class ManualOrchestrator {
 public:
  virtual ~ManualOrchestrator() = default;
  // Queues one immediate check; never waits for the check itself.
  virtual errors::Result<void> ForceCheck(const Context& ctx, const std::string& channelID) = 0;
  // "pending" until the orchestrator's loop has started.
  virtual monitor::State State() const = 0;
};

// Any orchestrator with ForceCheck(ctx, id) and State() as a ManualOrchestrator.
template <class O>
class ManualOrchestratorOf : public ManualOrchestrator {
 public:
  explicit ManualOrchestratorOf(std::shared_ptr<O> o) : o_(std::move(o)) {}
  errors::Result<void> ForceCheck(const Context& ctx, const std::string& channelID) override {
    return o_->ForceCheck(ctx, channelID);
  }
  monitor::State State() const override { return o_->State(); }

 private:
  std::shared_ptr<O> o_;
};

// The start time (Unix milliseconds) of the oldest recording of one camera
// source ("1" for image source I0), 0 when the camera has none; the recordings
// client stands behind it.
using OldestRecordingFunc =
    std::function<errors::Result<int64_t>(const Context& ctx, devicerequester::Requester& req, const std::string& source)>;

// The statistics answer; keys in this order.
struct Response {
  int64_t total_size = 0;
  int64_t free_size = 0;
  int64_t oldest_timestamp = 0;
};
std::string ToJSONText(const Response& r);

// The settings answer: {"message":"OK"} and the warnings when there are any.
struct PostSettingsResponse {
  std::string message = "OK";
  capabilities::UserWarnings warnings;
};
std::string ToJSONText(const PostSettingsResponse& r);

// The text of the capabilities manager's not-ready error, which the whole-document
// route answers 503.
inline constexpr std::string_view kCapabilitiesNotReady = "capabilities not ready yet, warming up";

// Largest settings body read; a settings document is a few kilobytes.
inline constexpr size_t kMaxSettingsBody = 1 << 20;

class RHPController {
 public:
  struct Options {
    // The camera, for the statistics route.
    std::shared_ptr<devicerequester::Requester> Requester;
    // Everything the capability and settings routes ask, the settings' warnings
    // included.
    std::shared_ptr<capabilities::Manager> CapManager;
    // May be absent (the sync route then answers as for a loop not started).
    std::shared_ptr<ManualOrchestrator> ManifestOrchestrator;
    OldestRecordingFunc OldestRecording;
    // The channel store that resolves the statistics route's channel; an empty
    // store when none is given.
    std::shared_ptr<const channel::ChannelStore> Channels = std::make_shared<channel::ChannelStore>();
    LogFileOptions LogFiles;
  };

  explicit RHPController(Options opts);

  // The tunnel router: the five routes of this controller and the two log-file routes.
  http::Router PrivateRoutes() const;
  // The routes of PrivateRoutes that answer from the published snapshot alone and
  // never wait on the camera: the tunnel serves them on workers of their own.
  static bool AnsweredFromMemory(const http::Request& req);

  http::Handler StatsHandler() const;
  http::Handler SetSettings() const;
  http::Handler GetCapabilities() const;
  http::Handler GetChannelCapabilities() const;
  http::Handler SyncChannelHandler() const;

 private:
  // The last document answered and its JSON: the snapshot changes rarely, and
  // comparing costs a fraction of encoding it again.
  struct Encoded {
    std::shared_ptr<const capabilities::DeviceCapabilityRequest> snap;
    std::string text;
  };
  struct Shared {
    Options opts;
    std::atomic<std::shared_ptr<const Encoded>> lastCapabilities;
    // Failed sync requests come as fast as the cloud sends them: one line per
    // interval and channel, with their count.
    logging::RepeatLimiter syncFailures;
  };
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const Options> opts_;
};

// The camera number ("1" for I0) of a cloud channel id; an empty or unmapped id
// goes to the primary channel; no primary channel is an error.
errors::Result<std::string> resolveChannelID(const std::string& id, const channel::ChannelStore& store);

}  // namespace vexo::controller
