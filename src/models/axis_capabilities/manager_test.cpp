/*
 * Runs the capabilities manager against a camera double and checks what its reads publish, what
 * they ask the camera for, and what survives a failed read. The fixture supplies a clock the tests
 * move, a recordings source with a hook that runs inside each recording read, and a factory that
 * builds a manager from them. A typical test changes a parameter on the double, reads again, then
 * compares the document or the double's list of operations. Operations are cleared after the
 * preparing reads, so that the counts cover only the step under test.
 */
#include "src/models/axis_capabilities/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "lib/platform/gojson/gojson.h"
#include "lib/platform/task/pool.h"
#include "src/infrastructure/config/channel/channel.h"
#include "tests/support/eventually.h"
#include "tests/support/rigs/recordings_source.h"
#include "src/models/axis_capabilities/camera_rig_test.h"
#include "src/models/axis_capabilities/device_link.h"

namespace vexo::axis_capabilities {

// Reaches the private getRecordings through the friend declaration in Manager. It has to stay in
// this namespace and outside the unnamed one, or it would be a different class from the one
// befriended.
class ManagerTestPeer {
 public:
  static errors::Result<RecordingMap> getRecordings(Manager& m, const std::vector<std::string>& ids) {
    return m.getRecordings(Context{}, ids);
  }
};

namespace {

using capabilities::Capability;
using fakes::Lens;

// The background refresh, if one runs, has ended (bounded).
bool RefreshEnded(const Manager& m) {
  // Also true when no refresh has started, so it does not prove that one ran; the tests look at
  // the snapshot or at the camera's operations afterwards.
  return support::Eventually([&] { return !m.RefreshInFlight(); });
}

// Keeps the map's iteration order. The comparisons go by position, so the expected key lists have
// to be written in that same order.
std::vector<std::string> Keys(const capabilities::CapabilityMap& m) {
  std::vector<std::string> k;
  for (const auto& [key, v] : m) k.push_back(key);
  return k;
}

// The device keys of a full read with the device link in place; one made without it lacks
// device_link_template.
const std::vector<std::string> kDeviceKeys = {"device_firmware_version",        "device_link_template",
                                              "device_local_ip",                "device_mac_address",
                                              "device_model",                   "device_number_of_image_sources",
                                              "device_recording_retention"};
// The channel keys of a camera without optics; a lens adds keys of its own, which the optics test
// covers.
const std::vector<std::string> kChannelKeys = {
    "brightness",    "contrast",     "flip_horizontal",       "max_gain",
    "max_shutter",   "overlays",     "recording_compression", "recording_fps",
    "recording_resolution", "recording_zipstream_strength", "rotation", "saturation",
    "sharpness",     "white_balance", "wide_dynamic_range"};
// The keys whose first read asks for a parameter definition (the zipstream and
// gain/shutter keys have APIs of their own; rotation asks for two).
constexpr size_t kChannelDefinitions = 15 - 3 + 1;

class ManagerTest : public testing::CameraRig {
 protected:
  void SetUp() override {
    CameraRig::SetUp();
    // The lens API starts out failing; a test that needs lenses sets them before it makes its
    // manager.
    params_->SetOptics(std::nullopt);
    channel::InitConfigStores(stores_, {"I0", "I1"});
  }

  // Builds a manager on the fixture's parts as they are now: pool_ and the stores must be set up
  // before the call. A null discovery stands for one that failed, and then the optics API is
  // tried. The manager's clock and recordings source point back into the fixture, so the manager
  // must not outlive it.
  std::shared_ptr<Manager> Make(std::shared_ptr<const apidiscovery::Discovery> discovery = nullptr,
                                bool withDeviceLink = true) {
    ManagerOptions o;
    o.req = req_;
    o.defaultConfig = config_;
    o.deviceProviders = getDeviceCapabilityProviders(false, closedPorts_);
    // The device link is made here, not read from the camera: without it every
    // key depends on the camera.
    if (!withDeviceLink) o.deviceProviders.erase("device_link_template");
    o.discovery = std::move(discovery);
    o.recordings = recordings_;
    o.recordingConfigs = recordingConfigs_;
    o.channels = stores_.channels;
    o.now = [this] { return now_.load(); };
    o.pool = pool_;
    return NewAxisCapabilitiesManager(std::move(o));
  }
  // A registry that lists an API other than optics, so the ids come from the image-source count
  // and no lens is asked for.
  std::shared_ptr<const apidiscovery::Discovery> NoOptics() {
    return std::make_shared<testing::FakeDiscovery>(std::vector<std::string>{"param-cgi"});
  }

  // Atomic because a background refresh may read the clock on a pool thread while a test moves it.
  // The factors are written as int64_t since the product, 1.7e18 nanoseconds, is far beyond an
  // int.
  std::atomic<int64_t> now_{int64_t{1'700'000'000} * 1'000'000'000};
  // The pool the reads run on; null: the process's.
  std::shared_ptr<task::Pool> pool_;
  // Counts its reads and runs the test's hook in each; no recording is listed.
  std::atomic<int> recordingReads_{0};
  // Called from whichever threads read recordings, possibly several at once, and not guarded
  // itself: set or clear it only while no read runs. A hook that captures a test's locals is
  // cleared before they go.
  std::function<void(const Context&)> onRecording_;
  std::shared_ptr<recordings::Source> recordings_ = std::make_shared<recordings::FakeSource>(
      [this](const Context& ctx, const recordings::Options&) -> errors::Result<std::vector<recordings::Recording>> {
        ++recordingReads_;
        if (onRecording_) onRecording_(ctx);
        // An empty list is a success, so a channel without recordings does not fail the read.
        return std::vector<recordings::Recording>{};
      });
};

TEST_F(ManagerTest, FullReadOfTwoImageSources) {
  // One definition that cannot be read must cost only its own key: the read still succeeds, and
  // the second channel lacks wide_dynamic_range while the first keeps it.
  params_->FailDefinition("root.ImageSource.I1.Sensor.WDR");  // this camera has no WDR on its second sensor
  auto m = Make(NoOptics());
  ASSERT_TRUE(m->ReadAll(Context{}));
  auto doc = m->DeviceCapabilityRequest();

  EXPECT_EQ(Keys(doc.Device), kDeviceKeys);
  EXPECT_EQ(gojson::Marshal(capabilities::ToJSON(doc.Device.at("device_recording_retention"))),
            R"({"readonly":false,"current_value":"30","type":"intRange","allowed_values":{"min_value":0,"max_value":999}})");
  EXPECT_EQ(gojson::Marshal(capabilities::ToJSON(doc.Device.at("device_model"))),
            R"({"readonly":true,"current_value":"Network Camera P3265-LVE","type":"stringValue"})");
  EXPECT_EQ(doc.Device.at("device_link_template").CurrentValue, "http://{{IP_ADDRESS}}/local/vexo_edge_poc/index.html");

  ASSERT_EQ(doc.Channels.size(), 2u);
  // The first 45 characters end just inside the name of the field after enabled, so this pins the
  // order and values of the leading fields without spelling out the capabilities.
  EXPECT_EQ(gojson::Marshal(capabilities::ToJSON(doc.Channels[0])).substr(0, 45),
            R"({"name":"I0","type":"video","enabled":true,"c)");
  EXPECT_EQ(Keys(doc.Channels[0].Capabilities), kChannelKeys);
  std::vector<std::string> second = kChannelKeys;
  second.erase(std::find(second.begin(), second.end(), "wide_dynamic_range"));
  EXPECT_EQ(Keys(doc.Channels[1].Capabilities), second);
  struct Want {
    const char* key;
    const char* json;
  } wants[] = {
      {"brightness", R"({"readonly":false,"current_value":"50","type":"intRange","allowed_values":{"min_value":0,"max_value":100}})"},
      {"white_balance", R"({"readonly":false,"current_value":"Automatic","type":"stringList","allowed_values":{"values":["Automatic","Hold current","Fixed indoor"]}})"},
      {"flip_horizontal", R"({"readonly":false,"current_value":"no","type":"stringList","allowed_values":{"values":["no","yes"]}})"},
  };
  // Looked up on the second channel, which shows that its values are read although one of its
  // definitions failed.
  for (const auto& w : wants) {
    EXPECT_EQ(gojson::Marshal(capabilities::ToJSON(doc.Channels[1].Capabilities.at(w.key))), w.json) << w.key;
  }
}

TEST_F(ManagerTest, SecondReadTakesValuesFromTheParameterList) {
  auto m = Make(NoOptics());
  ASSERT_TRUE(m->ReadAll(Context{}));
  const size_t firstDefinitions = params_->Count("listdefinitions");
  // The device link needs no definition, hence 7 - 1 = 6 for the device; each channel asks for 15
  // - 3 + 1 = 13. Together 6 + 2 * 13 = 32.
  EXPECT_EQ(firstDefinitions, kDeviceKeys.size() - 1 + 2 * kChannelDefinitions);
  params_->ClearOperations();
  // Only the value changes here. The new 70 has to arrive through the single parameter list, since
  // the definitions with their ranges are not asked for again.
  params_->Define("root.ImageSource.I1.Sensor.Brightness", [] {
    fakes::ParamDefinition d;
    d.kind = fakes::ParamDefinition::Kind::Int;
    d.value = "70";
    d.min = 0;
    d.max = 100;
    return d;
  }());
  ASSERT_TRUE(m->ReadAll(Context{}));
  EXPECT_EQ(params_->Count("listdefinitions"), 0u);
  EXPECT_EQ(params_->Count("list *"), 1u);
  auto snap = m->CachedCapabilities();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Channels[1].Capabilities.at("brightness").CurrentValue, "70");
}

TEST_F(ManagerTest, SnapshotNotReadyThenRefreshedInTheBackground) {
  auto m = Make(NoOptics());
  // With no snapshot yet the call fails at once instead of waiting for the camera, and it starts
  // the refresh that makes the next call succeed.
  auto first = m->CachedCapabilities();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(ErrCapabilitiesNotReady()));
  ASSERT_TRUE(RefreshEnded(*m));
  auto ready = m->CachedCapabilities();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Channels.size(), 2u);

  // Not yet stale at exactly 600 s: no refresh, no request.
  params_->Define("root.Network.eth0.IPAddress", fakes::ParamDefinition{.value = "10.0.0.7"});
  params_->ClearOperations();
  // The age limit is exclusive: a snapshot exactly 600 s old still counts as fresh, one of 601 s
  // is stale.
  now_ += int64_t{600} * 1'000'000'000;
  ASSERT_TRUE(m->CachedCapabilities());
  ASSERT_TRUE(RefreshEnded(*m));
  EXPECT_TRUE(params_->Operations().empty());

  // One second later the old snapshot is served at once and replaced behind it.
  now_ += int64_t{1} * 1'000'000'000;
  auto stale = m->CachedCapabilities();
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->Device.at("device_local_ip").CurrentValue, "192.168.0.90");
  // The count below holds however these calls fall: during the refresh they find one in flight,
  // and after it the snapshot has age zero because the clock stands still.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(m->CachedCapabilities());
  ASSERT_TRUE(RefreshEnded(*m));
  EXPECT_EQ(params_->Count("list *"), 1u) << "one refresh however many readers came";
  EXPECT_EQ(m->CachedSnapshot()->Device.at("device_local_ip").CurrentValue, "10.0.0.7");
}

TEST_F(ManagerTest, FailedOrAbortedReadKeepsThePreviousSnapshot) {
  // Left without the device link, which needs no camera and would keep the second half of this
  // test from ending with nothing readable.
  auto m = Make(NoOptics(), false);
  ASSERT_TRUE(m->ReadAll(Context{}));
  auto before = m->CachedSnapshot();

  // The caller's context ends half-way: the read says so and nothing changes.
  auto [ctx, cancel] = context::WithCancel(Context{});
  // Cancelling from inside a recording read ends the context while the full read is under way, not
  // before it starts.
  onRecording_ = [&](const Context&) { cancel(); };
  params_->Define("root.Network.eth0.IPAddress", fakes::ParamDefinition{.value = "10.0.0.8"});
  auto r = m->ReadAll(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "capabilities read aborted, keeping previous cache: context canceled");
  EXPECT_TRUE(r.error().Is(context::Canceled()));
  // Compares pointers: the very same snapshot must still be published, not an equal one built
  // again. The next line checks the caches behind it as well, which are kept separately.
  EXPECT_EQ(m->CachedSnapshot(), before);
  EXPECT_EQ(m->DeviceCapabilityRequest(), *before);
  onRecording_ = nullptr;

  // Nothing readable at all.
  camera_->On("GET", "axis-cgi/param.cgi", fakes::Answer::Text("", 500));
  camera_->On("GET", "axis-cgi/zipstream/liststrengths.cgi", fakes::Answer::Text("", 500));
  camera_->On("POST", "axis-cgi/shuttergain.cgi", fakes::Answer::Text("", 500));
  // The camera's answers are not the only source. The configuration has to fail too, because a
  // read that still gets some capabilities succeeds with a smaller document.
  config_->fail = true;
  auto none = m->ReadAll(Context{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "failed to read any capabilities, see log for earlier errors");
  EXPECT_EQ(m->CachedSnapshot(), before);
}

// The channels' newest recordings are read side by side on the pool, the
// caller taking its share: never on more threads than the pool's workers and
// the caller (here one and one, for three channels).
TEST_F(ManagerTest, RecordingsAreReadSideBySideWithinThePoolsBound) {
  // The stores get a third channel to go with the camera's three sources; SetUp made only two.
  channel::InitConfigStores(stores_, {"I0", "I1", "I2"});
  params_->Define("root.ImageSource.NbrOfSources", fakes::ParamDefinition{.value = "3"});
  pool_ = std::make_shared<task::Pool>(task::PoolOptions{.max_workers = 1, .name = "caps-test"});
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0;
  int most = 0;
  std::set<int> readers;  // the threads that read, each numbered when it first reads
  onRecording_ = [&](const Context&) {
    // A number per thread, never reused (a thread id may be, once its thread ended).
    static std::atomic<int> threads{0};
    // Initialised once per thread, so a thread that reads two channels keeps its number and
    // appears once in readers.
    thread_local const int reader = ++threads;
    std::unique_lock lk(mu);
    readers.insert(reader);
    // With one worker and the caller, the first read waits at 1 and the second raises this to 2
    // and wakes it. The value never falls again, so the third read passes its wait at once. A
    // final 3 would mean that the pool's bound was exceeded.
    most = std::max(most, ++inFlight);
    cv.notify_all();
    // Each read waits for a second one to run beside it (the bound only keeps a
    // wrong serial read from hanging the test).
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return most >= 2; });
    --inFlight;
  };
  auto m = Make(NoOptics(), false);
  ASSERT_TRUE(m->ReadAll(Context{}));
  EXPECT_EQ(recordingReads_.load(), 3);
  EXPECT_EQ(most, 2);
  // The caller and the pool's one worker, however many channels.
  EXPECT_LE(readers.size(), 2u);
  onRecording_ = nullptr;
  // The manager shares ownership of the pool, so it goes first; the reset after it can then end
  // the pool while this test's mutex and condition variable still exist.
  m.reset();
  pool_.reset();
}

TEST_F(ManagerTest, ASettingThatFailsOnThisReadIsMissingFromTheNewDocument) {
  auto m = Make(NoOptics(), false);
  ASSERT_TRUE(m->ReadAll(Context{}));
  ASSERT_EQ(m->CachedSnapshot()->Channels.at(0).Capabilities.count("recording_compression"), 1u);
  // The read as a whole still succeeds. The compression has to disappear rather than keep its
  // earlier value, both in the published snapshot and in the copy made from the caches.
  config_->fail = true;  // the stream profiles, where the compression lives, cannot be listed
  ASSERT_TRUE(m->ReadAll(Context{}));
  for (const auto& doc : {*m->CachedSnapshot(), m->DeviceCapabilityRequest()}) {
    EXPECT_EQ(doc.Channels.at(0).Capabilities.count("recording_compression"), 0u);
    EXPECT_EQ(doc.Channels.at(0).Capabilities.count("brightness"), 1u);
  }
  config_->fail = false;
}

TEST_F(ManagerTest, ChannelCountFollowsTheCamera) {
  auto m = Make(NoOptics());
  ASSERT_TRUE(m->ReadAll(Context{}));
  struct Case {
    const char* sources;
    size_t channels;
  } cases[] = {{"1", 1}, {"0", 0}, {"-3", 0}, {"x", 1}, {"100000000", 1}, {"65", 1}, {"64", 64}, {"2", 2}};
  // One manager goes through these in order, so the count must both grow and shrink between reads.
  // Zero and negative counts give no channel, while text and numbers above 64 are not believed and
  // give one: "64" yields 64 channels, "65" yields 1.
  for (const auto& c : cases) {
    params_->Define("root.ImageSource.NbrOfSources", fakes::ParamDefinition{.value = c.sources});
    ASSERT_TRUE(m->ReadAll(Context{})) << c.sources;
    EXPECT_EQ(m->DeviceCapabilityRequest().Channels.size(), c.channels) << c.sources;
  }
}

// Ids come from the lenses where the optics API answers, otherwise from the image-source count.
// Lens ids are kept as they are, so "1" and "2" become I1 and I2 even with one source. Unlike the
// channel list of a full read, which is empty for zero sources, this list falls back to I0.
TEST_F(ManagerTest, InternalCameraIDs) {
  struct Case {
    const char* name;
    bool discovery;
    bool opticsListed;
    std::optional<std::vector<std::string>> lensIds;
    const char* sources;
    std::vector<std::string> want;
  } cases[] = {
      {"no optics api, two sources", true, false, std::vector<std::string>{"0", "1"}, "2", {"I0", "I1"}},
      {"optics ids 0 and 1", true, true, std::vector<std::string>{"0", "1"}, "1", {"I0", "I1"}},
      {"optics ids 1 and 2", true, true, std::vector<std::string>{"1", "2"}, "1", {"I1", "I2"}},
      {"no registry: optics tried", false, false, std::vector<std::string>{"3"}, "1", {"I3"}},
      {"optics failing: image sources", false, false, std::nullopt, "2", {"I0", "I1"}},
      {"zero sources", true, false, std::nullopt, "0", {"I0"}},
      {"unreadable sources", true, false, std::nullopt, "two", {"I0"}},
      // More sources than any camera has: an answer not to be believed.
      {"beyond the cap", true, false, std::nullopt, "65", {"I0"}},
      {"beyond the cap, optics failing", false, false, std::nullopt, "65", {"I0"}},
  };
  for (const auto& c : cases) {
    std::optional<std::vector<Lens>> lenses;
    if (c.lensIds) {
      lenses.emplace();
      for (const auto& id : *c.lensIds) lenses->push_back(Lens{.opticsId = id, .capabilities = {"focus"}});
    }
    // An empty optional makes the optics API fail, which differs from a registry that does not
    // list it: in the first case it is tried, in the second it is not.
    params_->SetOptics(lenses);
    params_->Define("root.ImageSource.NbrOfSources", fakes::ParamDefinition{.value = c.sources});
    std::shared_ptr<const apidiscovery::Discovery> d;
    if (c.discovery) {
      d = std::make_shared<testing::FakeDiscovery>(c.opticsListed ? std::vector<std::string>{"optics-control"}
                                                                  : std::vector<std::string>{"param-cgi"});
    }
    // A new manager for each case, because the ids are resolved once and then remembered; the
    // second call below must reach the camera for nothing.
    auto m = Make(d);
    EXPECT_EQ(m->GetInternalCameraIDs(Context{}), c.want) << c.name;
    params_->ClearOperations();
    EXPECT_EQ(m->GetInternalCameraIDs(Context{}), c.want) << c.name;
    EXPECT_TRUE(params_->Operations().empty()) << c.name << ": resolved once";
  }
}

TEST_F(ManagerTest, OpticsKeysOnlyWhereTheLensOffersThem) {
  // Each lens gets only the keys its own capability list allows: focus brings focus_position and
  // trigger_autofocus to the first channel, zoom and irCutFilter bring magnification and
  // ir_cut_filter to the second. The magnification range runs from 1 to the lens's maximum, here
  // 4.
  params_->SetOptics(std::vector<Lens>{
      Lens{.opticsId = "0", .maxMagnification = 1, .capabilities = {"focus"}, .focusPosition = 0.25},
      Lens{.opticsId = "1", .maxMagnification = 4, .capabilities = {"zoom", "irCutFilter"}, .magnification = 2.5}});
  auto m = Make(std::make_shared<testing::FakeDiscovery>(std::vector<std::string>{"optics-control"}));
  ASSERT_TRUE(m->ReadAll(Context{}));
  auto doc = m->DeviceCapabilityRequest();
  ASSERT_EQ(doc.Channels.size(), 2u);
  auto& c0 = doc.Channels[0].Capabilities;
  auto& c1 = doc.Channels[1].Capabilities;
  EXPECT_TRUE(c0.count("focus_position") && c0.count("trigger_autofocus"));
  EXPECT_FALSE(c0.count("magnification") || c0.count("ir_cut_filter"));
  EXPECT_FALSE(c1.count("focus_position") || c1.count("trigger_autofocus"));
  EXPECT_EQ(gojson::Marshal(capabilities::ToJSON(c0.at("focus_position"))),
            R"({"readonly":false,"current_value":"0.25","type":"doubleRange","allowed_values":{"min_value":0,"max_value":1}})");
  EXPECT_EQ(gojson::Marshal(capabilities::ToJSON(c1.at("magnification"))),
            R"({"readonly":false,"current_value":"2.5","type":"doubleRange","allowed_values":{"min_value":1,"max_value":4}})");
  EXPECT_EQ(c1.at("ir_cut_filter").CurrentValue, "Auto");
}

TEST_F(ManagerTest, ReadOfOneCloudChannel) {
  channel::SetDMSChannelMapping(stores_, {{"cloud-b", channel::ChannelConfig{"cloud-b", "I1", false}}});
  auto m = Make(NoOptics());
  auto unmapped = m->Read(Context{}, "cloud-x");
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(unmapped.error().What(), "channel cloud-x have no mapping with local configuration in this device");
  // An unknown cloud id is refused before any camera request, even though the caches are still
  // empty and a known id would start a full read.
  EXPECT_TRUE(params_->Operations().empty());

  auto doc = m->Read(Context{}, "cloud-b");  // reads everything first: the caches are empty
  ASSERT_TRUE(doc) << doc.error().What();
  // The document is narrowed to the channel asked for, with its on-device name, while the device
  // part stays complete.
  ASSERT_EQ(doc->Channels.size(), 1u);
  EXPECT_EQ(doc->Channels[0].Name, "I1");
  EXPECT_EQ(Keys(doc->Device), kDeviceKeys);
}

TEST_F(ManagerTest, NewestRecordingsPerChannel) {
  auto m = Make(NoOptics());
  auto ok = ManagerTestPeer::getRecordings(*m, {"I0", "I1"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  // A repeated id fails the whole call although the source answers without an error, so callers
  // have to pass each id once.
  auto twice = ManagerTestPeer::getRecordings(*m, {"I0", "I0"});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().What(), "unable to get any recordings for all affected channels");
  // The calls above have counted reads already. I0 is valid and comes first, so a check made id by
  // id would have read it before reaching I7.
  recordingReads_ = 0;
  auto unknown = ManagerTestPeer::getRecordings(*m, {"I0", "I7"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().What(), "channel I7 have no recordings configuration in this device");
  EXPECT_EQ(recordingReads_.load(), 0) << "no task starts before every id is known";
}

}  // namespace
}  // namespace vexo::axis_capabilities
