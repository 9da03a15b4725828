/*
 * Exercises the controller's tunnel routes from request to answer, with doubles standing in for
 * the camera, the capabilities manager and the orchestrator. The TunnelRoutesTest fixture fills
 * the doubles, hands them to an RHPController and puts its private routes behind a TunnelHarness.
 * Its tests send requests through that harness, compare status and body, and in places check what
 * the doubles recorded. The doubles lock a mutex in the methods that touch their state, and a test
 * that holds one of these locks must release it before sending a request that needs it. Two tests
 * at the end do without the fixture: one calls a handler directly, the other leaves the
 * orchestrator out.
 */
#include "src/controller/rhp_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "lib/platform/format/format.h"
#include "src/controller/tunnel_harness_test.h"
#include "src/infrastructure/requester/requester.h"
#include "src/logger/logger.h"
#include "tests/fakes/camera_double.h"
#include "tests/support/rigs/camera_requester.h"
#include "tests/support/rigs/fake_camera_config.h"

namespace vexo::controller {
namespace {

using ::testing::HasSubstr;
using testing::TunnelHarness;

// A capabilities manager double: a snapshot (or an error), per-channel reads and
// a write that refuses read-only keys, recording every document it was given and
// answering the warnings it is told to (or their failure).
class FakeManager : public capabilities::Manager {
 public:
  errors::Result<capabilities::DeviceCapabilityRequest> CachedCapabilities() override {
    std::lock_guard l(mu);
    // The capabilities route turns this error into a 503 that carries the same text.
    if (!ready) return errors::Fail(errors::Error::New("capabilities not ready yet, warming up"));
    return doc;
  }
  capabilities::DeviceCapabilityRequest DeviceCapabilityRequest() override {
    std::lock_guard l(mu);
    return doc;
  }
  std::vector<std::string> GetInternalCameraIDs(const Context&) override { return {"I0", "I1"}; }
  // Looks a channel up by its cloud ID, not its name, and answers with the device part plus that
  // one channel. It does not look at ready, so it can answer before the snapshot is published.
  errors::Result<capabilities::DeviceCapabilityRequest> Read(const Context&, const std::string& channelID) override {
    std::lock_guard l(mu);
    for (const auto& ch : doc.Channels) {
      if (ch.ID == channelID) {
        capabilities::DeviceCapabilityRequest one;
        one.Device = doc.Device;
        one.Channels = {ch};
        return one;
      }
    }
    return errors::Fail(Errorf("could not find channel config for DMS channel ID: %s", channelID));
  }
  errors::Result<void> ReadAll(const Context&) override { return errors::Ok(); }
  errors::Result<capabilities::WriteResult> Write(const Context&,
                                                  const capabilities::DeviceCapabilityRequest& in) override {
    std::lock_guard l(mu);
    // Recorded before any check, so a refused document counts as a write too. The settings test
    // relies on this to tell a refusal by the manager from one by the route.
    writes.push_back(in);
    for (const auto& [key, cap] : in.Device) {
      auto it = doc.Device.find(key);
      if (it == doc.Device.end()) return errors::Fail(Errorf("unknown capability %s", key));
      if (it->second.ReadOnly) return errors::Fail(Errorf("capability %s is read only", key));
    }
    // Runs only after each key has passed the checks above, so a refused document changes nothing.
    // Channel settings are recorded in writes but not applied to doc.
    for (const auto& [key, cap] : in.Device) doc.Device[key].CurrentValue = cap.SetValue;
    // The failure travels inside a successful result: the settings are already applied, and only
    // the warnings could not be worked out. The route therefore still answers 200.
    if (warningsFail) return capabilities::WriteResult{{}, errors::Error::New("could not get disk info. got error: no disk")};
    return capabilities::WriteResult{warnings, {}};
  }

  std::mutex mu;
  bool ready = false;
  capabilities::DeviceCapabilityRequest doc;
  std::vector<capabilities::DeviceCapabilityRequest> writes;
  capabilities::UserWarnings warnings;
  std::atomic<bool> warningsFail{false};
};

// The orchestrator's force-check queue: room for one pending check.
class FakeOrchestrator : public ManualOrchestrator {
 public:
  errors::Result<void> ForceCheck(const Context&, const std::string& channelID) override {
    std::lock_guard l(mu);
    // Tested before pending, because a check accepted earlier stays pending after the orchestrator
    // has ended, and the answer should then name the stop.
    if (ended) return errors::Fail(Errorf("orchestrator has stopped, no force check for channel: %s", channelID));
    if (pending) return errors::Fail(Errorf("force check already pending for channel: %s", channelID));
    // Nothing in this double clears the flag, so one accepted check fills the queue for the rest
    // of the test. The slot is shared by all channels: a check for ch-a also blocks ch-b.
    pending = true;
    return errors::Ok();
  }
  monitor::State State() const override {
    std::lock_guard l(mu);
    return state;
  }
  // Mutable so that the const State() can lock it.
  mutable std::mutex mu;
  // The sync route answers 503 in this state, so a test has to set another one before a check can
  // get through.
  monitor::State state{monitor::StatePending};
  bool pending = false;
  bool ended = false;
};

capabilities::Capability Cap(std::string value, bool readOnly = false) {
  capabilities::Capability c;
  c.ReadOnly = readOnly;
  c.CurrentValue = std::move(value);
  c.Type = capabilities::TypeStringValue;
  return c;
}

// Two channels: I0 (cloud "ch-a", primary) and I1 (cloud "ch-b").
void MapTwoChannels(channel::ChannelStore& store, bool withPrimary = true) {
  // withPrimary affects I0 alone; I1 is never primary. Passing false gives a store without a
  // primary channel, which leaves an unknown or absent channel id nothing to fall back on.
  store.Set({{"I0", {"ch-a", "I0", withPrimary}}, {"I1", {"ch-b", "I1", false}}});
  store.SetDMSMapping(channel::ChannelStore::Mapping{{"ch-a", "I0"}, {"ch-b", "I1"}});
}

// Each entry has the same SD_DISK id, so a count of 2 looks like a camera with two cards, which
// the stats route refuses. The sizes are 1000 and 250, and the route reports them multiplied by
// 1024, as 1024000 and 256000.
std::string DiskList(int disks) {
  std::string d;
  for (int i = 0; i < disks; ++i) {
    d += "<disk diskid=\"SD_DISK\" name=\"\" totalsize=\"1000\" freesize=\"250\" cleanuplevel=\"90\" "
         "cleanupmaxage=\"7\" cleanuppolicy=\"fifo\" locked=\"no\" full=\"no\" readonly=\"no\" status=\"OK\" "
         "filesystem=\"ext4\" group=\"S0\" requiredfilesystem=\"none\" encryptionenabled=\"false\" "
         "diskencrypted=\"false\"/>";
  }
  return "<?xml version=\"1.0\"?>\n<root><disks numberofdisks=\"" + std::to_string(disks) + "\">" + d +
         "</disks></root>\n";
}

class TunnelRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The camera has to be running before its URL is handed to the requester below.
    ASSERT_TRUE(camera_.Start());
    camera_.On("GET", "axis-cgi/disks/list.cgi", fakes::Answer::Xml(DiskList(1)), fakes::CameraDouble::Access::Open);
    requester_ = rigs::CameraRequester(camera_.URL());

    // device_serial is the one read-only key; a write to it is refused by the manager, not by the
    // route.
    manager_->doc.Device = {{"device_name", Cap("cam")}, {"device_serial", Cap("ACCC", true)},
                            {"device_recording_retention", Cap("1")}};
    capabilities::Channel a, b;
    a.Name = "I0";
    a.ID = "ch-a";
    // The rotations differ, 0 here and 180 on the other channel, so an answer shows which channel
    // it came from.
    a.Capabilities = {{"rotation", Cap("0")}};
    b.Name = "I1";
    b.ID = "ch-b";
    b.Capabilities = {{"rotation", Cap("180")}};
    manager_->doc.Channels = {a, b};
    MapTwoChannels(*channels_);
    // As the manager works it out for a 1 GiB card, 1 day and 8000 kbit/s.
    manager_->warnings = {{"retention_space_exceeded", "retention space exceeded. total size 1073741824, retention: 1"}};

    RHPController::Options o;
    o.Channels = channels_;
    o.Requester = requester_;
    o.CapManager = manager_;
    o.ManifestOrchestrator = orchestrator_;
    // Stands in for the recordings lookup and notes which camera number was asked for. Only source
    // "1" has a recording; another source gives 0, so the stats body also shows which channel was
    // resolved.
    o.OldestRecording = [this](const Context&, devicerequester::Requester&,
                               const std::string& source) -> errors::Result<int64_t> {
      std::lock_guard l(mu_);
      sources_.push_back(source);
      if (recordingsFail_) return errors::Fail(errors::Error::New("failed to get recordings info via Vapix API"));
      return source == "1" ? 1700000000123 : 0;
    };
    o.LogFiles.Root = "/nonexistent-log-root";
    harness_ = std::make_unique<TunnelHarness>(RHPController(std::move(o)).PrivateRoutes());
  }
  // Members are destroyed in reverse order of declaration, so mu_ and sources_ would go before
  // harness_. Resetting the harness here ends it while the callback that captured this can still
  // use them.
  void TearDown() override { harness_.reset(); }

  fakes::CameraDouble camera_;
  std::shared_ptr<requester::Requester> requester_;
  std::shared_ptr<FakeManager> manager_ = std::make_shared<FakeManager>();
  std::shared_ptr<channel::ChannelStore> channels_ = std::make_shared<channel::ChannelStore>();
  std::shared_ptr<FakeOrchestrator> orchestrator_ = std::make_shared<FakeOrchestrator>();
  std::unique_ptr<TunnelHarness> harness_;
  std::mutex mu_;
  // Guarded by mu_, since the recordings callback appends to it while a request is being handled.
  std::vector<std::string> sources_;
  bool recordingsFail_ = false;
};

TEST_F(TunnelRoutesTest, RouterAnswersMismatchesAndUnknownPathsInOneFrame) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // A known path with the wrong method gives 405 and an empty body, while a path that matches no
  // route gives 404 with a text body. The last case has one segment more than the single-channel
  // route takes.
  const Case cases[] = {
      {"PUT", "/api/v1/settings", 405, ""},
      {"GET", "/api/v1/settings", 405, ""},
      {"POST", "/api/v1/capabilities", 405, ""},
      {"GET", "/api/v1/nothing", 404, "404 page not found\n"},
      {"GET", "/api/v1/capabilities/a/b", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    http::Request req;
    req.method = c.method;
    req.request_uri = c.target;
    auto a = harness_->Send(req);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    if (c.status == 404) {
      EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
    }
  }
  // A doubled slash is answered with a redirect to the cleaned path, and the query string is kept.
  auto moved = harness_->Get("/api/v1//stats?channel_id=x");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.header.Get("Location"), "/api/v1/stats?channel_id=x");
}

TEST_F(TunnelRoutesTest, CapabilitiesAreServedFromTheSnapshotOnceReady) {
  // ready is still false here, so the route has no snapshot to serve.
  auto early = harness_->Get("/api/v1/capabilities");
  EXPECT_EQ(early.status, 503);
  EXPECT_EQ(early.body, R"({"message": "capabilities not ready yet, warming up"})");

  manager_->ready = true;
  auto whole = harness_->Get("/api/v1/capabilities");
  EXPECT_EQ(whole.status, 200);
  EXPECT_THAT(whole.body, HasSubstr(R"("device":{"device_name":{"readonly":false,"current_value":"cam")"));
  EXPECT_THAT(whole.body, HasSubstr(R"("id":"ch-b")"));

  // A changed snapshot is answered as it is now, not as it was encoded before.
  {
    // The block ends the lock before the next request: the handler calls CachedCapabilities, which
    // takes the same mutex, and holding it across Get would leave both sides waiting.
    std::lock_guard l(manager_->mu);
    manager_->doc.Device["device_name"].CurrentValue = "renamed";
  }
  EXPECT_THAT(harness_->Get("/api/v1/capabilities").body, HasSubstr(R"("current_value":"renamed")"));

  // A path with a channel id goes through the manager's Read, so the answer holds that channel
  // alone.
  auto one = harness_->Get("/api/v1/capabilities/ch-b");
  EXPECT_EQ(one.status, 200);
  EXPECT_THAT(one.body, HasSubstr(R"("current_value":"180")"));
  EXPECT_THAT(one.body, ::testing::Not(HasSubstr(R"("id":"ch-a")")));

  auto unknown = harness_->Get("/api/v1/capabilities/ch-z");
  // An unknown channel is reported as 400 with the manager's own error text at the end, not as
  // 404.
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body,
            R"({"message": "could not read capabilities. got error: could not find channel config for DMS channel ID: ch-z"})");
}

TEST_F(TunnelRoutesTest, SettingsAnswersAndOnlyGoodDocumentsReachTheManager) {
  struct Case {
    std::string name, body;
    int status;
    std::string answer;  // exact, or a prefix when it ends in "*"
    bool written;
  };
  // The tunnel itself takes messages up to 16 MiB; a bigger one ends its connection.
  const std::string big(15u << 20, ' ');
  // In the written column, true means that the document reached Write, not that it was applied;
  // the read-only case is refused there and still counts. Empty, malformed and oversized bodies
  // must be stopped earlier, in the route. The last case shows that text after a complete JSON
  // document is ignored.
  const Case cases[] = {
      {"empty body", "", 400, R"({"message": "could not unmarshal request. got error: EOF"})", false},
      {"empty document", "{}", 400, R"({"message": "Bad Request empty/malformed body"})", false},
      {"empty members", R"({"device":{},"channels":[]})", 400, R"({"message": "Bad Request empty/malformed body"})",
       false},
      {"malformed", R"({"device": {"device_name": )", 400,
       R"({"message": "could not unmarshal request. got error: *)", false},
      {"15 MiB", "{\"device\":{\"device_name\":{\"set_value\":\"" + big + "\"}}}", 400,
       R"({"message": "could not unmarshal request. got error: http: request body too large"})", false},
      {"read-only key", R"({"device":{"device_serial":{"set_value":"X"}}})", 400,
       R"({"message": "could not save settings to device. got error: capability device_serial is read only"})",
       true},
      {"good value", R"({"device":{"device_name":{"set_value":"front door"}}} trailing)", 200,
       R"({"message":"OK","warnings":{"retention_space_exceeded":"retention space exceeded. total size 1073741824, retention: 1"}})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // writes keeps growing from case to case, so each case compares with the count taken just
    // before its request.
    const size_t before = manager_->writes.size();
    auto a = harness_->Post("/api/v1/settings", c.body);
    EXPECT_EQ(a.status, c.status);
    // A trailing "*" compares only the text before it, so the detail of the JSON parser's message
    // is not pinned. back() needs a non-empty answer, so each case must give one.
    if (c.answer.back() == '*') {
      EXPECT_THAT(a.body, ::testing::StartsWith(c.answer.substr(0, c.answer.size() - 1)));
    } else {
      EXPECT_EQ(a.body, c.answer);
    }
    EXPECT_EQ(manager_->writes.size(), before + (c.written ? 1 : 0));
  }
  EXPECT_EQ(manager_->doc.Device["device_name"].CurrentValue, "front door");
  // The refused write must have left the read-only value alone.
  EXPECT_EQ(manager_->doc.Device["device_serial"].CurrentValue, "ACCC");

  // A warning calculation that fails still answers OK.
  manager_->warningsFail = true;
  // The document has a channel but no device part, which is enough to get past the empty-body
  // check.
  auto a = harness_->Post("/api/v1/settings", R"({"channels":[{"name":"I0","id":"ch-a"}]})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"message":"OK"})");
}

TEST_F(TunnelRoutesTest, StatisticsResolveTheChannelOrExplainWhy) {
  struct Case {
    std::string query;
    bool primary;
    int status;
    std::string body;
    std::string source;  // camera number asked of the recordings
  };
  // Without an id the primary channel is used; ch-b maps to I1, which is camera number 2; an
  // unknown id falls back to the primary. Only when there is no primary does resolution fail, with
  // a 400, and then the recordings are not asked at all, hence the empty source.
  const Case cases[] = {
      {"", true, 200, R"({"total_size":1024000,"free_size":256000,"oldest_timestamp":1700000000123})", "1"},
      {"?channel_id=ch-b", true, 200, R"({"total_size":1024000,"free_size":256000,"oldest_timestamp":0})", "2"},
      {"?channel_id=ch-zz", true, 200, R"({"total_size":1024000,"free_size":256000,"oldest_timestamp":1700000000123})",
       "1"},
      {"?channel_id=ch-zz", false, 400,
       R"({"message": "channel resolution failed for channel_id=\"ch-zz\": unknown channel_id \"ch-zz\" and no primary channel configured"})",
       ""},
      {"", false, 400, R"({"message": "channel resolution failed for channel_id=\"\": no primary channel configured"})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + (c.primary ? " primary" : " no primary"));
    MapTwoChannels(*channels_, c.primary);
    {
      // Held only for the clear: the recordings callback locks mu_ during the request below, so
      // keeping it would block the handler.
      std::lock_guard l(mu_);
      sources_.clear();
    }
    auto a = harness_->Get("/api/v1/stats" + c.query);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    std::lock_guard l(mu_);
    // Comparing the whole list also proves that the recordings were asked exactly once, or not at
    // all when resolution failed.
    EXPECT_EQ(sources_, c.source.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.source});
  }

  // The last case left the store without a primary channel. Without this reset the next requests
  // would end in a 400 before they showed the errors meant here.
  MapTwoChannels(*channels_);
  camera_.On("GET", "axis-cgi/disks/list.cgi", fakes::Answer::Xml(DiskList(2)), fakes::CameraDouble::Access::Open);
  auto twoDisks = harness_->Get("/api/v1/stats");
  EXPECT_EQ(twoDisks.status, 500);
  EXPECT_EQ(twoDisks.body, R"({"message": "too many SD_DISKs this configuration is not supported"})");

  // Back to one disk, so that the 500 below can come only from the recordings.
  camera_.On("GET", "axis-cgi/disks/list.cgi", fakes::Answer::Xml(DiskList(1)), fakes::CameraDouble::Access::Open);
  recordingsFail_ = true;
  auto noRecordings = harness_->Get("/api/v1/stats");
  EXPECT_EQ(noRecordings.status, 500);
  EXPECT_EQ(noRecordings.body, R"({"message": "failed to get recordings info via Vapix API"})");
}

TEST_F(TunnelRoutesTest, SyncWaitsForTheOrchestratorAndQueuesOneCheck) {
  auto early = harness_->Post("/api/v1/sync/ch-a", "");
  EXPECT_EQ(early.status, 503);
  EXPECT_EQ(early.body, R"({"message": "orchestrator not initialized yet"})");

  // Once the state is no longer pending, the request gets through to ForceCheck and takes its
  // single slot.
  orchestrator_->state = std::string(monitor::StateRunning);
  auto first = harness_->Post("/api/v1/sync/ch-a", "");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "sync triggered for channel ch-a");
  // Capturing starts after the accepted check, so the lines counted below come from the 20 refused
  // ones.
  logger::Capture cap;
  for (int i = 0; i < 20; i++) {
    auto again = harness_->Post("/api/v1/sync/ch-b", "");
    EXPECT_EQ(again.status, 500);
    EXPECT_EQ(again.body,
              R"({"message": "failed to force sync for channel ch-b: force check already pending for channel: ch-b"})");
  }
  // Refused requests in a burst: one line for them.
  int lines = 0;
  // Adds 1 for each line that holds the text and 0 for the others.
  for (const auto& l : cap.Lines()) lines += l.find("force sync failed") != std::string::npos;
  EXPECT_EQ(lines, 1);

  // Once the loop has ended, the orchestrator's refusal is the answer.
  for (monitor::State ended : {monitor::State(monitor::StateTerminated), monitor::State(monitor::StateFailed)}) {
    SCOPED_TRACE(std::string(ended));
    {
      std::lock_guard l(orchestrator_->mu);
      orchestrator_->state = ended;
      orchestrator_->ended = true;
    }
    auto late = harness_->Post("/api/v1/sync/ch-c", "");
    EXPECT_EQ(late.status, 500);
    EXPECT_EQ(late.body,
              R"({"message": "failed to force sync for channel ch-c: orchestrator has stopped, no force check for channel: ch-c"})");
  }
}

// A writer that, like the tunnel's, takes each answer whole; counts the calls.
class FullRecorder : public http::ResponseWriter, public http::FullWriter {
 public:
  http::Header& Headers() override { return header; }
  // Each of the three write methods counts as a call, so an answer sent as a head and then a body
  // gives at least 2 and a whole answer exactly 1.
  void WriteHeader(int s) override {
    ++calls;
    status = s;
  }
  errors::Result<size_t> Write(std::string_view d) override {
    ++calls;
    // Replaces the body instead of appending, so body holds the last write only.
    body.assign(d);
    return d.size();
  }
  errors::Result<size_t> FullWrite(int s, std::string_view d) override {
    ++calls;
    status = s;
    body.assign(d);
    return d.size();
  }
  http::Header header;
  int calls = 0;
  int status = 0;
  std::string body;
};

TEST(SetSettings, ABodyOf32MiBIsRefusedUnreadWithOneAnswer) {
  auto manager = std::make_shared<FakeManager>();
  RHPController::Options o;
  o.CapManager = manager;
  http::Request req;
  req.method = "POST";
  // Larger than the 16 MiB the tunnel accepts in a message, so this test calls the handler
  // directly instead of going through a harness.
  req.body = "{\"device\":{\"device_name\":{\"set_value\":\"" + std::string(32u << 20, 'x') + "\"}}}";
  FullRecorder w;
  RHPController(std::move(o)).SetSettings()(w, req);
  // One call means that the refusal went out whole through FullWrite, with no second answer after
  // it.
  EXPECT_EQ(w.calls, 1);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, R"({"message": "could not unmarshal request. got error: http: request body too large"})");
  // The size limit has to stop the request before the manager sees a document.
  EXPECT_TRUE(manager->writes.empty());
}

TEST(TunnelRoutesWithoutOrchestrator, SyncAnswers503) {
  RHPController::Options o;
  o.CapManager = std::make_shared<FakeManager>();
  // ManifestOrchestrator was left unset, and the route must answer as it does for one that has not
  // started yet, not use a null pointer.
  TunnelHarness h(RHPController(std::move(o)).PrivateRoutes());
  auto a = h.Post("/api/v1/sync/ch-a", "");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, R"({"message": "orchestrator not initialized yet"})");
}

}  // namespace
}  // namespace vexo::controller
