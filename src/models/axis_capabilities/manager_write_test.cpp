#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "src/infrastructure/config/channel/channel.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/interface/options/options.h"
#include "src/models/axis_capabilities/camera_requests.h"
#include "src/models/axis_capabilities/camera_rig_test.h"
#include "src/models/axis_capabilities/device_link.h"
#include "src/models/axis_capabilities/manager.h"
#include "src/logger/logger.h"
#include "tests/fakes/camera_actions.h"
#include "tests/support/eventually.h"

namespace vexo::axis_capabilities {
namespace {

using capabilities::Capability;
using capabilities::DeviceCapabilityRequest;

// One setting to write.
Capability Set(std::string v) {
  Capability c;
  c.SetValue = std::move(v);
  return c;
}

DeviceCapabilityRequest Device(std::map<std::string, std::string> settings) {
  DeviceCapabilityRequest d;
  for (auto& [k, v] : settings) d.Device[k] = Set(v);
  return d;
}

DeviceCapabilityRequest OnChannel(std::string id, std::map<std::string, std::string> settings) {
  DeviceCapabilityRequest d;
  capabilities::Channel ch;
  ch.ID = std::move(id);
  for (auto& [k, v] : settings) ch.Capabilities[k] = Set(v);
  d.Channels.push_back(ch);
  return d;
}

class WriteTest : public testing::CameraRig {
 protected:
  void SetUp() override {
    CameraRig::SetUp();
    params_->SetOptics(std::nullopt);
    channel::InitConfigStores(stores_, {"I0", "I1"});
    channel::SetDMSChannelMapping(stores_,
                                  {{"cloud-0", {"cloud-0", "I0", true}}, {"cloud-1", {"cloud-1", "I1", false}}});
    // As the device checker leaves them: the rules exist with their ids.
    for (const char* id : {"I0", "I1"}) {
      recordingConfigs_->UpdateChannel(id, [id](channel::RecordingConfig c) {
        c.RecordingRuleID = std::string("rule-") + id;
        c.RecordingRulePrimaryActionID = std::string("action-") + id;
        ruleNames()[c.RecordingRuleID] = c.RecordingRuleName;
        return c;
      });
      streams_->SetRecording(recordingConfigs_->Get(id).first.RecordingRuleName, {});
    }
    ASSERT_TRUE(videoManager_.Start());
    manager_ = Make();
    ASSERT_TRUE(manager_->ReadAll(Context{}));
    streams_->ClearOperations();
    params_->ClearOperations();
  }
  void TearDown() override { manager_.reset(); }

  static std::map<std::string, std::string>& ruleNames() {
    static std::map<std::string, std::string> m;
    return m;
  }

  std::shared_ptr<Manager> Make() {
    ManagerOptions o;
    o.ctx = managerCtx_;
    o.req = req_;
    o.profileLock = &profileLock_;
    o.defaultConfig = config_;
    o.deviceProviders = getDeviceCapabilityProviders(false, closedPorts_);
    o.discovery = std::make_shared<testing::FakeDiscovery>(std::vector<std::string>{});
    o.recordings = recordings::Camera();
    o.recordingConfigs = recordingConfigs_;
    o.channels = stores_.channels;
    o.removeActionRule = [this](const Context& ctx, devicerequester::Requester& req,
                                const std::string& id) -> errors::Result<void> {
      // With the camera's action service, the removal is a request to it, over
      // when the camera answers; without, nothing is sent on an ended context.
      if (actionService_) {
        const std::string body =
            "<?xml version=\"1.0\"?>\n<Envelope><Body><RemoveActionRule><RuleID>" + id +
            "</RuleID></RemoveActionRule></Body></Envelope>\n";
        auto reply = req.Request(ctx, "POST", req.URL({"vapix/services"}), interface_options::WWWFormURLEncoded(body),
                                 devicerequester::Target{});
        if (reply.Err) return errors::Fail(reply.Err);
      } else if (ctx.Done()) {
        return errors::Fail(ctx.Err());
      }
      std::lock_guard lk(actionsMu_);
      actions_.push_back("remove " + id);
      streams_->RuleRemoved(ruleNames()[id]);
      if (onRuleRemoved_) onRuleRemoved_();
      return errors::Ok();
    };
    o.addActionRule = [this](const Context& ctx, devicerequester::Requester&, const std::string& name,
                             const std::string& action) -> errors::Result<std::string> {
      // As the camera call would: nothing is sent on an ended context.
      if (ctx.Done()) return errors::Fail(ctx.Err());
      std::lock_guard lk(actionsMu_);
      actions_.push_back("add " + name + " " + action);
      std::string id = "rule-" + std::to_string(++nextRule_);
      ruleNames()[id] = name;
      // The new recording is made with the profile as it is now.
      auto [rc, found] = recordingConfigs_->FindFirst(
          [&name](const channel::RecordingConfig& c) { return c.RecordingRuleName == name; });
      fakes::CameraStreams::Recording rec;
      if (auto p = streams_->Profile(rc.RecordingProfileName)) {
        rec.framerate = http::Values::Parse(p->parameters)->Get("fps") + ":1";
      }
      rec.status = "completed";
      streams_->SetRecording(name, rec);
      streams_->RuleAdded(name, listingsUntilRecording_);
      return id;
    };
    o.restartLiveStream = VideoManagerLiveStreamRestart(videoManager_.Addr(), liveStreamBound_);
    o.recordingPollPause = std::chrono::milliseconds(1);
    o.sdTotalSize = [this](const Context&, devicerequester::Requester&) -> errors::Result<int64_t> {
      return sdTotal_.load();
    };
    return NewAxisCapabilitiesManager(std::move(o));
  }

  template <class T>
  std::string Err(const errors::Result<T>& r) {
    return errors::ErrOf(r).What();
  }
  std::vector<std::string> ParamUpdates() {
    std::vector<std::string> out;
    for (auto& op : params_->Operations())
      if (op.rfind("update ", 0) == 0) out.push_back(op);
    return out;
  }

  std::mutex profileLock_;
  fakes::VideoManagerDouble videoManager_;
  std::shared_ptr<Manager> manager_;
  std::mutex actionsMu_;
  std::vector<std::string> actions_;
  int nextRule_ = 0;
  int listingsUntilRecording_ = 1;
  // Run in the removal of a recording rule, after it.
  std::function<void()> onRuleRemoved_;
  // The camera's action service, when a test has the rules removed there
  // rather than only noted.
  std::unique_ptr<fakes::CameraActions> actionService_;
  // The context of the managers Make makes, and their bound on the live-stream restart.
  Context managerCtx_;
  std::chrono::milliseconds liveStreamBound_{300};
  // The SD card's size the write's warning reads.
  std::atomic<int64_t> sdTotal_{int64_t{1} << 40};
};

// A write asks the camera on its caller's context: when the caller goes (a
// tunnel request whose link dropped), the camera call under way is cancelled and
// the write ends while the camera still holds its answer.
TEST_F(WriteTest, AWriteEndsWithItsCallersContext) {
  // The camera's handler may still be waking up when the test body returns (the
  // write no longer waits for it), so what it touches outlives the body.
  struct Held {
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false;
    bool answer = false;
  };
  const auto held = std::make_shared<Held>();
  const auto hold = [held](http::ResponseWriter& w, http::Request&) {
    std::unique_lock lk(held->mu);
    held->asked = true;
    held->cv.notify_all();
    // The bound only keeps a write that ignores its caller from hanging the test.
    held->cv.wait_for(lk, std::chrono::seconds(30), [&] { return held->answer; });
    w.WriteHeader(500);
  };
  camera_->On("GET", "axis-cgi/param.cgi", hold);
  camera_->On("POST", "axis-cgi/param.cgi", hold);
  auto [ctx, cancel] = context::WithCancel(Context{});
  std::thread caller([held, cancel = cancel] {
    std::unique_lock lk(held->mu);
    held->cv.wait(lk, [&] { return held->asked; });
    lk.unlock();
    cancel();
  });
  auto r = manager_->Write(ctx, OnChannel("cloud-0", {{"brightness", "5"}}));
  {
    std::lock_guard lk(held->mu);
    EXPECT_FALSE(held->answer) << "the write waited for the camera's answer";
    held->answer = true;
  }
  held->cv.notify_all();
  caller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Contains("context canceled")) << r.error().What();
}

TEST_F(WriteTest, DeviceSettings) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    bool cameraIgnores;
    std::string wantErr;
    std::vector<std::string> updates;
  } cases[] = {
      {"read-only", {{"device_model", "x"}}, false,
       "error changing settings: [error changing device setting 'device_model' to 'x': could not write 'x' to "
       "'device_model': unable to write to parameter root.Brand.ProdFullName because it is read-only]",
       {}},
      {"unknown keys", {{"device_nothing", "1"}, {"device_other", "2"}}, false,
       "error changing settings: [error changing device setting 'device_nothing' to '1': could not find device "
       "capability provider 'device_nothing' error changing device setting 'device_other' to '2': could not find "
       "device capability provider 'device_other']",
       {}},
      {"retention", {{"device_recording_retention", "60"}}, false, "",
       {"update root.Storage.S0.CleanupMaxAge=60"}},
      {"retention not taken", {{"device_recording_retention", "61"}}, true,
       "error verifying settings: [error verifying device setting 'device_recording_retention': expected '61', "
       "actual '60']",
       {"update root.Storage.S0.CleanupMaxAge=61"}},
  };
  for (const auto& c : cases) {
    params_->ClearOperations();
    params_->IgnoreUpdates(c.cameraIgnores);
    auto before = manager_->CachedSnapshot();
    EXPECT_EQ(Err(manager_->Write(Context{}, Device(c.settings))), c.wantErr) << c.name;
    EXPECT_EQ(ParamUpdates(), c.updates) << c.name;
    auto after = manager_->CachedSnapshot();
    if (c.wantErr.empty()) {
      EXPECT_NE(after, before) << c.name;
      EXPECT_EQ(after->Device.at("device_recording_retention").CurrentValue, "60");
      EXPECT_EQ(after->Device.at("device_recording_retention").SetValue, "60");
    } else {
      EXPECT_EQ(after, before) << c.name << ": a failed write publishes nothing";
    }
  }
  // What a failed check read back is in the caches, not in the snapshot.
  EXPECT_EQ(manager_->DeviceCapabilityRequest().Device.at("device_recording_retention").SetValue, "61");
}

TEST_F(WriteTest, ManyWritesReadTheWholeListBack) {
  const std::vector<std::string> keys = {"brightness", "contrast", "saturation", "sharpness"};
  struct Case {
    int settings;
    size_t listings;
  } cases[] = {{7, 0}, {8, 1}};
  for (const auto& c : cases) {
    DeviceCapabilityRequest doc = Device({{"device_recording_retention", "45"}});
    capabilities::Channel a, b;
    a.ID = "cloud-0";
    b.ID = "cloud-1";
    for (int i = 0; i < c.settings - 1; ++i) (i < 4 ? a : b).Capabilities[keys[i % 4]] = Set(std::to_string(40 + i));
    doc.Channels = {a, b};
    params_->ClearOperations();
    ASSERT_TRUE(manager_->Write(Context{}, doc)) << c.settings;
    EXPECT_EQ(params_->Count("list *"), c.listings) << c.settings;
  }
}

TEST_F(WriteTest, RetentionWarningThreshold) {
  // 2000 kbit/s is 250000 bytes a second, 21.6 GB a day.
  const int64_t perDay = int64_t{250000} * 86400;
  struct Case {
    const char* days;
    int64_t total;
    bool warn;
  } cases[] = {{"30", 30 * perDay, true}, {"29", 30 * perDay, false}, {"30", 30 * perDay + 1, false}};
  for (const auto& c : cases) {
    params_->IgnoreUpdates(false);
    sdTotal_ = c.total;
    auto w = manager_->Write(Context{}, Device({{"device_recording_retention", c.days}}));
    ASSERT_TRUE(w) << w.error().What();
    ASSERT_FALSE(w->WarningsError) << w->WarningsError.What();
    EXPECT_EQ(w->Warnings.count(capabilities::RetentionSpaceExceeded), c.warn ? 1u : 0u) << c.days << " " << c.total;
  }
}

TEST_F(WriteTest, ChannelResolution) {
  struct Case {
    const char* name;
    DeviceCapabilityRequest doc;
    std::vector<std::string> updates;
    std::string wantErr;
  } cases[] = {
      {"mapped", OnChannel("cloud-1", {{"brightness", "61"}}), {"update root.ImageSource.I1.Sensor.Brightness=61"}, ""},
      {"no id: the primary channel", OnChannel("", {{"brightness", "62"}}),
       {"update root.ImageSource.I0.Sensor.Brightness=62"}, ""},
      {"unknown key on a fallback", OnChannel("cloud-x", {{"no_such_key", "1"}}), {},
       "error changing settings: [error changing channel 'cloud-x' (using legacy fallback to primary channel 'I0') "
       "setting 'no_such_key' to '1': could not find channel capability provider 'no_such_key']"},
  };
  for (auto& c : cases) {
    params_->ClearOperations();
    EXPECT_EQ(Err(manager_->Write(Context{}, c.doc)), c.wantErr) << c.name;
    EXPECT_EQ(ParamUpdates(), c.updates) << c.name;
  }
  // After a channel that fell back, later channels are ignored.
  auto doc = OnChannel("", {{"contrast", "40"}});
  doc.Channels.push_back(OnChannel("cloud-1", {{"contrast", "41"}}).Channels[0]);
  params_->ClearOperations();
  ASSERT_TRUE(manager_->Write(Context{}, doc));
  EXPECT_EQ(ParamUpdates(), std::vector<std::string>{"update root.ImageSource.I0.Sensor.Contrast=40"});

  // A channel that the last read did not produce: refused by key, nothing sent.
  params_->Define("root.ImageSource.NbrOfSources", fakes::ParamDefinition{.value = "1"});
  ASSERT_TRUE(manager_->ReadAll(Context{}));
  params_->ClearOperations();
  EXPECT_EQ(Err(manager_->Write(Context{}, OnChannel("cloud-1", {{"brightness", "5"}}))),
            "error changing settings: [error changing channel 'cloud-1' setting 'brightness' to '5': could not find "
            "channel capability provider 'brightness']");
  EXPECT_TRUE(ParamUpdates().empty());

  // Without a primary channel in the store the channel is refused.
  stores_.channels->Set({{"I0", {"", "I0", false}}, {"I1", {"", "I1", false}}});
  EXPECT_EQ(Err(manager_->Write(Context{}, OnChannel("", {{"contrast", "1"}}))),
            "error changing settings: [error resolving channel configuration for channel ID '': could not find primary "
            "channel configuration]");
}

// A document is bounded before the camera is written: a channel repeated many
// times is written once (the last value of each setting wins), and one unknown
// setting anywhere refuses the whole document with nothing written.
TEST_F(WriteTest, RepeatedAndUnknownEntriesAreSettledBeforeAnyWrite) {
  DeviceCapabilityRequest doc;
  for (int i = 0; i < 10000; ++i) {
    capabilities::Channel ch;
    ch.ID = "cloud-1";
    ch.Capabilities[i % 2 ? "brightness" : "contrast"] = Set(std::to_string(i % 100));
    doc.Channels.push_back(std::move(ch));
  }
  params_->ClearOperations();
  ASSERT_TRUE(manager_->Write(Context{}, doc));
  EXPECT_EQ(ParamUpdates(), (std::vector<std::string>{"update root.ImageSource.I1.Sensor.Brightness=99",
                                                       "update root.ImageSource.I1.Sensor.Contrast=98"}));

  struct Case {
    const char* name;
    DeviceCapabilityRequest doc;
    std::string wantErr;
  } cases[] = {
      {"unknown channel setting after known ones",
       [] {
         auto d = OnChannel("cloud-0", {{"brightness", "10"}});
         d.Channels.push_back(OnChannel("cloud-1", {{"contrast", "11"}, {"no_such_key", "1"}}).Channels[0]);
         return d;
       }(),
       "error changing settings: [error changing channel 'cloud-1' setting 'no_such_key' to '1': could not find "
       "channel capability provider 'no_such_key']"},
      {"unknown device setting beside a known channel setting",
       [] {
         auto d = OnChannel("cloud-0", {{"brightness", "10"}});
         d.Device["device_nothing"] = Set("1");
         d.Device["device_recording_retention"] = Set("45");
         return d;
       }(),
       "error changing settings: [error changing device setting 'device_nothing' to '1': could not find device "
       "capability provider 'device_nothing']"},
  };
  for (auto& c : cases) {
    params_->ClearOperations();
    EXPECT_EQ(Err(manager_->Write(Context{}, c.doc)), c.wantErr) << c.name;
    EXPECT_TRUE(ParamUpdates().empty()) << c.name;
  }
}

TEST_F(WriteTest, RecordingSettingsLimits) {
  struct Case {
    const char* key;
    const char* value;
    std::string wantErr;
  } cases[] = {
      {"recording_fps", "1",
       "fps value is out of the allowed range: '1' is not in the range [2-30]"},
      {"recording_fps", "abc", "fps value is not a number"},
      {"recording_zipstream_strength", "25",
       "invalid zipstream strength \"25\": must be one of [Off Low Medium High Higher Extreme]"},
      {"recording_compression", "101", "invalid compression value \"101\": must be in range [0-100]"},
  };
  for (const auto& c : cases) {
    std::string want = std::string("error changing settings: [error changing channel 'cloud-0' setting '") + c.key +
                       "' to '" + c.value + "': could not write '" + c.value + "' to '" + c.key + "': " + c.wantErr + "]";
    EXPECT_EQ(Err(manager_->Write(Context{}, OnChannel("cloud-0", {{c.key, c.value}}))), want) << c.key << " " << c.value;
  }
  EXPECT_EQ(streams_->Count("streamprofile update"), 0u);
  EXPECT_TRUE(actions_.empty());
}

TEST_F(WriteTest, FrameRateWriteRestartsTheRecording) {
  listingsUntilRecording_ = 2;
  auto r = manager_->Write(Context{}, OnChannel("cloud-1", {{"recording_fps", "15"}}));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(manager_->CachedSnapshot()->Channels[1].Capabilities.at("recording_fps").CurrentValue, "15");
  EXPECT_EQ(streams_->Profile("DefaultProfile-2")->parameters,
            "compression=30&fps=15&resolution=1920x1080&videoabrtargetbitrate=2000&videocodec=h264"
            "&videokeyframeinterval=15");
  EXPECT_EQ(actions_, (std::vector<std::string>{"remove rule-I1", "add VELMORA-RECORD-always-2 action-I1"}));
  EXPECT_EQ(recordingConfigs_->Get("I1").first.RecordingRuleID, "rule-1");
  // Listings until the rule records again, then one for the read-back.
  EXPECT_EQ(streams_->Count("record list VELMORA-RECORD-always-2"), 3u + 1u);
  EXPECT_EQ(videoManager_.Log().Size(), 0u) << "the frame rate needs no live-stream restart";

  // A rule that never records again.
  actions_.clear();
  listingsUntilRecording_ = -1;
  streams_->ClearOperations();
  auto before = manager_->CachedSnapshot();
  EXPECT_EQ(Err(manager_->Write(Context{}, OnChannel("cloud-1", {{"recording_fps", "12"}}))),
            "error restarting recordings: unable to restart recordings after settings change");
  EXPECT_EQ(streams_->Count("record list"), 20u);
  EXPECT_EQ(manager_->CachedSnapshot(), before);
}

TEST_F(WriteTest, RestartBeforeTheDeviceCheckerRan) {
  recordingConfigs_->UpdateChannel("I0", [](channel::RecordingConfig c) {
    c.RecordingRuleID.clear();
    return c;
  });
  EXPECT_EQ(Err(manager_->Write(Context{}, OnChannel("cloud-0", {{"recording_compression", "40"}}))),
            "error restarting recordings: unable to remove action rule to stop recordings: recording rule ID is not "
            "yet known for channel I0 (device checker may not have run yet)");
  EXPECT_TRUE(actions_.empty());
}

TEST_F(WriteTest, LiveStreamRestart) {
  struct Case {
    const char* name;
    int status;
    bool hang;
    std::string wantPrefix;
  } cases[] = {
      {"ok", 200, false, ""},
      {"500 counts as done", 500, false, ""},
      {"no answer is bounded", 200, true, "error restarting stream: Post \"http://"},
  };
  const char* value[] = {"yes", "no", "yes"};
  int i = 0;
  for (const auto& c : cases) {
    videoManager_.SetStatus(c.status);
    videoManager_.Hang(c.hang);
    videoManager_.Log().Clear();
    auto r = manager_->Write(Context{}, OnChannel("cloud-0", {{"flip_horizontal", value[i++]}}));
    EXPECT_EQ(Err(r).substr(0, c.wantPrefix.size()), c.wantPrefix) << c.name << ": " << Err(r);
    auto got = videoManager_.Log().Find("POST", "/v1/live/stream/restart");
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].body, "{}");
    EXPECT_EQ(got[0].header.Get("Content-Type"), "application/json");
  }
  videoManager_.Hang(false);
}

TEST_F(WriteTest, ZipstreamValuesAreNormalised) {
  ASSERT_TRUE(manager_->Write(Context{}, OnChannel("cloud-0", {{"recording_zipstream_strength", "extreme"}})));
  EXPECT_NE(streams_->Profile("DefaultProfile")->parameters.find("videozstrength=50"), std::string::npos);
  auto c = manager_->CachedSnapshot()->Channels[0].Capabilities.at("recording_zipstream_strength");
  EXPECT_EQ(c.SetValue, "Extreme");
  EXPECT_EQ(c.CurrentValue, "Extreme");
}

TEST_F(WriteTest, ConcurrentWritesAndTheDeviceChecker) {
  // Each write's camera requests come as one run: the update of the other
  // thread's key never falls between an update and its read-back.
  camera_->Log().Clear();  // the first read is not part of it
  std::atomic<bool> stop{false};
  std::thread checker([&] {
    while (!stop) {
      std::lock_guard lk(profileLock_);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto writer = [&](const char* id, const char* key, int n) {
    for (int i = 0; i < n; ++i) {
      auto doc = OnChannel(id, {{key, std::to_string(10 + i)}});
      doc.Channels[0].Capabilities["recording_compression"] = Set(std::to_string(20 + i));
      EXPECT_TRUE(manager_->Write(Context{}, doc)) << id;
    }
  };
  std::thread a(writer, "cloud-0", "brightness", 8);
  std::thread b(writer, "cloud-1", "brightness", 8);
  a.join();
  b.join();
  stop = true;
  checker.join();
  // Within one write all requests name one channel.
  std::string current;
  int switches = 0;
  for (const auto& r : camera_->Log().All()) {
    if (r.user.empty()) continue;
    std::string q = r.raw_query + r.body;
    std::string ch = q.find("I0") != std::string::npos || q.find("DefaultProfile%22") != std::string::npos ||
                             q.find("\"DefaultProfile\"") != std::string::npos || q.find("always&") != std::string::npos
                         ? "0"
                     : q.find("I1") != std::string::npos || q.find("DefaultProfile-2") != std::string::npos ||
                             q.find("always-2") != std::string::npos
                         ? "1"
                         : current;
    if (ch != current) ++switches;
    current = ch;
  }
  EXPECT_LE(switches, 16) << "at most one switch per write";
  EXPECT_GE(switches, 2) << "both threads wrote";
}

// A write lists the camera's stream profiles once for its read-back and its
// warning together (a recording setting's own profile update lists them once
// more), and resolves each channel of the document once, however much of the
// write goes by it.
TEST_F(WriteTest, AWriteListsTheStreamProfilesAndResolvesItsChannelsOnce) {
  struct Case {
    const char* name;
    DeviceCapabilityRequest doc;
    int listings;
    int resolutions;  // the fallback's warning lines
  } cases[] = {
      {"device setting", Device({{"device_recording_retention", "45"}}), 1, 0},
      {"channel setting", OnChannel("cloud-0", {{"brightness", "55"}}), 1, 0},
      {"recording setting on the primary by fallback", OnChannel("", {{"recording_compression", "40"}}), 2, 1},
  };
  for (auto& c : cases) {
    logger::Capture capture;
    const int before = [&] {
      std::lock_guard lk(config_->mu);
      return config_->listings;
    }();
    auto r = manager_->Write(Context{}, c.doc);
    ASSERT_TRUE(r) << c.name << ": " << r.error().What();
    EXPECT_FALSE(r->WarningsError) << c.name << ": " << r->WarningsError.What();
    {
      std::lock_guard lk(config_->mu);
      EXPECT_EQ(config_->listings - before, c.listings) << c.name;
    }
    int resolutions = 0;
    for (const auto& line : capture.Lines()) resolutions += line.find("channel ID is empty") != std::string::npos;
    EXPECT_EQ(resolutions, c.resolutions) << c.name;
  }
}

// Once a write has removed a channel's recording rule, adding it again and the
// wait for the recording run on the manager's context: a caller that goes in
// between leaves the rule in place. The rest of the write stays the caller's:
// its read-back ends with it.
TEST_F(WriteTest, ARemovedRecordingRuleIsAddedAgainWhenTheCallerGoes) {
  auto [ctx, cancel] = context::WithCancel(Context{});
  onRuleRemoved_ = cancel;
  auto r = manager_->Write(ctx, OnChannel("cloud-1", {{"recording_fps", "15"}}));
  onRuleRemoved_ = nullptr;
  EXPECT_EQ(actions_, (std::vector<std::string>{"remove rule-I1", "add VELMORA-RECORD-always-2 action-I1"}));
  EXPECT_EQ(recordingConfigs_->Get("I1").first.RecordingRuleID, "rule-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(Err(r).rfind("error verifying settings: ", 0), 0u) << "the restart ran to its end: " << Err(r);
  EXPECT_NE(Err(r).find("context canceled"), std::string::npos) << Err(r);
}

// The camera carries out a rule's removal and holds its answer while the
// caller goes (a tunnel link that dropped): the write still waits for that
// answer and adds the rule again, so the channel never stays without it. The
// read-back after the restart is the caller's again and ends with it.
TEST_F(WriteTest, ARuleWhoseRemovalWasSentIsAddedAgainWhenTheCallerGoes) {
  using fakes::CameraActions;
  actionService_ = std::make_unique<CameraActions>(*camera_);
  actionService_->SetRules({{"rule-I1", "VELMORA-RECORD-always-2", "true", "action-I1"}});
  actionService_->Hold(CameraActions::kRemoveRule);
  auto [ctx, cancel] = context::WithCancel(Context{});
  std::thread caller([this, cancel = cancel] {
    // The bound only keeps a write that never asks from hanging the test.
    (void)actionService_->WaitHeld(CameraActions::kRemoveRule, 1, std::chrono::seconds(20));
    cancel();
    actionService_->Release(CameraActions::kRemoveRule);
  });
  auto r = manager_->Write(ctx, OnChannel("cloud-1", {{"recording_fps", "15"}}));
  caller.join();
  EXPECT_TRUE(actionService_->Rules().empty()) << "the camera did not carry the removal out";
  EXPECT_EQ(actions_, (std::vector<std::string>{"remove rule-I1", "add VELMORA-RECORD-always-2 action-I1"})) << Err(r);
  EXPECT_EQ(recordingConfigs_->Get("I1").first.RecordingRuleID, "rule-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(Err(r).rfind("error verifying settings: ", 0), 0u) << "the restart ran to its end: " << Err(r);
  EXPECT_NE(Err(r).find("context canceled"), std::string::npos) << Err(r);
}

// The manager's end (the application's stop) still ends a removal whose answer
// the camera holds: a stop is never held up by the camera.
TEST_F(WriteTest, AHeldRemovalEndsWithTheManager) {
  using fakes::CameraActions;
  auto [mctx, mcancel] = context::WithCancel(Context{});
  managerCtx_ = mctx;
  manager_ = Make();
  managerCtx_ = Context{};
  ASSERT_TRUE(manager_->ReadAll(Context{}));
  actionService_ = std::make_unique<CameraActions>(*camera_);
  actionService_->SetRules({{"rule-I1", "VELMORA-RECORD-always-2", "true", "action-I1"}});
  actionService_->Hold(CameraActions::kRemoveRule);
  std::thread stop([this, mcancel = mcancel] {
    (void)actionService_->WaitHeld(CameraActions::kRemoveRule, 1, std::chrono::seconds(20));
    mcancel();
  });
  auto r = manager_->Write(Context{}, OnChannel("cloud-1", {{"recording_fps", "15"}}));
  stop.join();
  actionService_->Release(CameraActions::kRemoveRule);
  EXPECT_EQ(Err(r).rfind("error restarting recordings: unable to remove action rule to stop recordings: ", 0), 0u)
      << Err(r);
  EXPECT_NE(Err(r).find("context canceled"), std::string::npos) << Err(r);
}

// Until the removal is sent the restart is the caller's: a caller that went
// while the write waited for the profile lock (the device checker's pass, say)
// has no rule removed.
TEST_F(WriteTest, ACallerThatGoesBeforeTheRemovalLeavesTheRule) {
  std::unique_lock profile(profileLock_);
  auto [ctx, cancel] = context::WithCancel(Context{});
  errors::Result<capabilities::WriteResult> r = errors::Fail(errors::Error::New("not run"));
  std::thread writer([&, ctx = ctx] { r = manager_->Write(ctx, OnChannel("cloud-0", {{"recording_fps", "15"}})); });
  // The profile is written before the restart waits for the lock.
  EXPECT_TRUE(support::Eventually([&] { return streams_->Count("streamprofile update") == 1; }));
  cancel();
  profile.unlock();
  writer.join();
  EXPECT_TRUE(actions_.empty()) << ::testing::PrintToString(actions_);
  EXPECT_EQ(recordingConfigs_->Get("I0").first.RecordingRuleID, "rule-I0");
  EXPECT_NE(Err(r).find("context canceled"), std::string::npos) << Err(r);
}

// The live-stream restart runs on the caller's context: a caller that goes ends
// it, and the write with it, at once, and the cache lock is free again, however
// long the video manager holds its answer back.
TEST_F(WriteTest, TheLiveStreamRestartEndsWithItsCaller) {
  liveStreamBound_ = std::chrono::seconds(20);
  manager_ = Make();
  ASSERT_TRUE(manager_->ReadAll(Context{}));
  videoManager_.Hang(true);
  auto [ctx, cancel] = context::WithCancel(Context{});
  std::thread caller([&, cancel = cancel] {
    // The bound only keeps a test whose write never asks from hanging.
    (void)videoManager_.Log().WaitFor("POST", "/v1/live/stream/restart", 1, std::chrono::seconds(20));
    cancel();
  });
  auto r = manager_->Write(ctx, OnChannel("cloud-0", {{"flip_horizontal", "yes"}}));
  caller.join();
  videoManager_.Hang(false);
  EXPECT_EQ(Err(r).rfind("error restarting stream: ", 0), 0u) << Err(r);
  EXPECT_NE(Err(r).find("context canceled"), std::string::npos) << Err(r);
}

// The manager's own end (the application's, at a stop) ends every call that is
// waiting on the camera, whatever the caller's context does.
TEST_F(WriteTest, ACallEndsWhenTheManagersContextEnds) {
  struct Case {
    const char* name;
    std::function<errors::Error(Manager&)> call;
  } cases[] = {
      {"read", [](Manager& m) { return errors::ErrOf(m.ReadAll(Context{})); }},
      {"write",
       [](Manager& m) { return errors::ErrOf(m.Write(Context{}, OnChannel("cloud-0", {{"brightness", "5"}}))); }},
  };
  std::vector<std::pair<std::shared_ptr<Manager>, CancelFunc>> managers;
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto [mctx, mcancel] = context::WithCancel(Context{});
    managerCtx_ = mctx;
    managers.emplace_back(Make(), mcancel);
    ASSERT_TRUE(managers.back().first->ReadAll(Context{}));  // caches to write to
  }
  managerCtx_ = Context{};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The camera's handler may still be waking up when the case ends, so what
    // it touches outlives the case.
    struct Held {
      std::mutex mu;
      std::condition_variable cv;
      bool asked = false;
      bool answer = false;
    };
    const auto held = std::make_shared<Held>();
    camera_->On("GET", "axis-cgi/param.cgi", [held](http::ResponseWriter& w, http::Request&) {
      std::unique_lock lk(held->mu);
      // The first request is held; any that follow one that outlived the
      // manager's end are answered at once.
      if (std::exchange(held->asked, true)) {
        w.WriteHeader(500);
        return;
      }
      held->cv.notify_all();
      // The bound only keeps a call that ignores the manager's end from hanging the test.
      held->cv.wait_for(lk, std::chrono::seconds(20), [&] { return held->answer; });
      w.WriteHeader(500);
    });
    std::thread stop([held, cancel = managers[i].second] {
      std::unique_lock lk(held->mu);
      held->cv.wait(lk, [&] { return held->asked; });
      lk.unlock();
      cancel();
    });
    errors::Error err = c.call(*managers[i].first);
    {
      std::lock_guard lk(held->mu);
      EXPECT_FALSE(held->answer) << c.name << ": the call waited for the camera's answer";
      held->answer = true;
    }
    held->cv.notify_all();
    stop.join();
    EXPECT_TRUE(err && err.Contains("context canceled")) << c.name << ": " << err.What();
  }
}

}  // namespace
}  // namespace vexo::axis_capabilities
