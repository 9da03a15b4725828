// The capability services against the camera double's event side, a scripted
// capabilities manager and a recording DMS post.
#include "src/application/events/services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <deque>
#include <fstream>

#include "src/logger/logger.h"

#include "src/infrastructure/requester/requester.h"
#include "tests/fakes/events/camera_events.h"
#include "tests/support/rigs/camera_requester.h"

namespace vexo::events {
namespace {

using namespace std::chrono_literals;
using capabilities::Capability;
using capabilities::DeviceCapabilityRequest;

// Hands out a fixed document (or the next of a script) on every read.
using Doc = capabilities::DeviceCapabilityRequest;

class ScriptedManager : public capabilities::Manager {
 public:
  explicit ScriptedManager(Doc doc) : doc_(std::move(doc)) {}
  void SetDoc(Doc d) {
    std::lock_guard l(mu_);
    doc_ = std::move(d);
  }
  void FailReads(Error e) {
    std::lock_guard l(mu_);
    fail_ = std::move(e);
  }
  int Reads() {
    std::lock_guard l(mu_);
    return reads_;
  }
  Result<Doc> CachedCapabilities() override { return Doc(); }
  Doc DeviceCapabilityRequest() override {
    std::lock_guard l(mu_);
    return doc_;
  }
  std::vector<std::string> GetInternalCameraIDs(const Context&) override { return {}; }
  Result<Doc> Read(const Context&, const std::string&) override { return doc_; }
  Result<void> ReadAll(const Context&) override {
    std::lock_guard l(mu_);
    ++reads_;
    if (fail_) return errors::Fail(fail_);
    return errors::Ok();
  }
  Result<capabilities::WriteResult> Write(const Context&, const Doc&) override { return capabilities::WriteResult{}; }

 private:
  std::mutex mu_;
  Doc doc_;
  Error fail_;
  int reads_ = 0;
};

// The DMS post: records every document; can be held until released. Its state
// is shared with the post function, which a refresh already under way may still
// call after the test's fixture has gone.
class Posts {
 public:
  PostFn Fn() {
    return [s = s_](const Context&, const DeviceCapabilityRequest& d, const utils::RetryConfig&) -> Result<void> {
      std::unique_lock l(s->mu);
      ++s->started;
      s->cv.notify_all();
      s->cv.wait(l, [&] { return !s->hold; });
      s->docs.push_back(d);
      s->cv.notify_all();
      if (s->fail) return errors::Fail(Error::New("503 Service Unavailable"));
      return errors::Ok();
    };
  }
  void Hold(bool on) {
    std::lock_guard l(s_->mu);
    s_->hold = on;
    s_->cv.notify_all();
  }
  void Fail(bool on) {
    std::lock_guard l(s_->mu);
    s_->fail = on;
  }
  bool WaitStarted(int n) {
    std::unique_lock l(s_->mu);
    return s_->cv.wait_for(l, 10s, [&] { return s_->started >= n; });
  }
  bool WaitDone(size_t n) {
    std::unique_lock l(s_->mu);
    return s_->cv.wait_for(l, 10s, [&] { return s_->docs.size() >= n; });
  }
  std::vector<DeviceCapabilityRequest> Docs() {
    std::lock_guard l(s_->mu);
    return s_->docs;
  }
  ~Posts() { Hold(false); }  // a post held when the test ends goes on

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false, fail = false;
    int started = 0;
    std::vector<DeviceCapabilityRequest> docs;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

DeviceCapabilityRequest DocWithIP(std::string ip) {
  DeviceCapabilityRequest d;
  d.Device["device_local_ip"] = Capability{true, ip, ip, "stringValue", nullptr};
  d.Device["device_name"] = Capability{false, "", "cam", "stringValue", nullptr};
  return d;
}

std::string AddressEvent(const std::string& ip) {
  return fakes::CameraEvents::Notification("tns1:Device/tnsaxis:Network/AddressAdded", {{"interface", "eth0"}},
                                           {{"address", ip}});
}

std::string RecorderEvent(const std::string& status) {
  return fakes::CameraEvents::Notification("tnsaxis:Storage/RecorderStatus", {{"name", "rule-a"}},
                                           {{"status", status}});
}

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cam_.Start());
    ASSERT_TRUE(events_.Start());
    req_ = rigs::CameraRequester(events_.URL());
    auto [c, cancel] = context::WithCancel(Context::Background());
    ctx_ = c;
    cancel_ = cancel;
    opts_.reconnectInterval = 20ms;
    opts_.settleDelay = 150ms;
    opts_.maxSettleDelay = 400ms;
    opts_.readRetryDelay = 1ms;
  }
  void TearDown() override {
    posts_.Hold(false);
    cancel_();
  }
  // The posts made within a moment's quiet.
  size_t PostsAfterQuiet() {
    std::this_thread::sleep_for(300ms);
    return posts_.Docs().size();
  }

  fakes::CameraDouble cam_;
  fakes::CameraEvents events_{cam_, fakes::CameraDouble::Access::Open};
  std::shared_ptr<requester::Requester> req_;
  Context ctx_;
  CancelFunc cancel_;
  ServiceOptions opts_;
  Posts posts_;
  std::shared_ptr<CapabilitiesPublisher> publisher_ = std::make_shared<CapabilitiesPublisher>(posts_.Fn());
};

TEST_F(ServicesTest, AnAddressEventPostsTheNewAddressAndABurstCoalesces) {
  logger::Capture cap;
  auto cm = std::make_shared<ScriptedManager>(DocWithIP("10.0.0.1"));
  auto svc = std::make_shared<IPChangedEventService>(req_, cm, publisher_, opts_);
  ASSERT_TRUE(svc->Run(ctx_));
  ASSERT_TRUE(events_.WaitForSubscriptions(1, 10s));
  EXPECT_EQ(events_.Subscriptions()[0].request["params"]["eventFilterList"],
            nlohmann::json::parse(R"([{"topicFilter":"onvif:Device/axis:Network/AddressAdded"}])"));

  // One event: one post, the new address in both values, the rest unchanged.
  events_.Push(AddressEvent("192.168.1.20"));
  ASSERT_TRUE(posts_.WaitDone(1));
  DeviceCapabilityRequest want = DocWithIP("192.168.1.20");
  EXPECT_EQ(posts_.Docs()[0], want);
  EXPECT_EQ(cm->DeviceCapabilityRequest(), DocWithIP("10.0.0.1"));  // the manager's copy is untouched

  // An event without an address pushes nothing.
  events_.Push(fakes::CameraEvents::Notification("tns1:Device/tnsaxis:Network/AddressAdded", {}, {{"x", "y"}}));
  EXPECT_EQ(PostsAfterQuiet(), 1u);

  // While a push is held, ten more events: exactly one further push, the last address.
  posts_.Hold(true);
  events_.Push(AddressEvent("192.168.1.30"));
  ASSERT_TRUE(posts_.WaitStarted(2));
  for (int i = 0; i < 10; ++i) events_.Push(AddressEvent("192.168.1.4" + std::to_string(i)));
  std::this_thread::sleep_for(100ms);
  posts_.Hold(false);
  ASSERT_TRUE(posts_.WaitDone(3));
  EXPECT_EQ(PostsAfterQuiet(), 3u);
  auto docs = posts_.Docs();
  EXPECT_EQ(docs[1].Device.at("device_local_ip").CurrentValue, "192.168.1.30");
  EXPECT_EQ(docs[2].Device.at("device_local_ip").CurrentValue, "192.168.1.49");
  // Twelve address events within the limiter's interval: one line says so.
  int lines = 0;
  for (const auto& l : cap.Lines()) lines += l.find("network address changed, queueing push to DMS") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

TEST_F(ServicesTest, ADocumentWithoutAnAddressIsPushedUnchanged) {
  DeviceCapabilityRequest bare;
  bare.Device["device_name"] = Capability{false, "", "cam", "stringValue", nullptr};
  auto cm = std::make_shared<ScriptedManager>(bare);
  auto svc = std::make_shared<IPChangedEventService>(req_, cm, publisher_, opts_);
  ASSERT_TRUE(svc->Run(ctx_));
  ASSERT_TRUE(events_.WaitForSubscriptions(1, 10s));
  events_.Push(AddressEvent("192.168.1.20"));
  ASSERT_TRUE(posts_.WaitDone(1));
  EXPECT_EQ(posts_.Docs()[0], bare);

  // The end of the application context closes the stream, and it stays closed.
  cancel_();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events_.Push(AddressEvent("192.168.1.21")), 0u);
  EXPECT_EQ(events_.Subscriptions().size(), 1u);
}

DeviceCapabilityRequest RecordingDoc(bool enabled, std::string fps, std::string res) {
  DeviceCapabilityRequest d;
  capabilities::Channel ch;
  ch.Name = "I0";
  ch.Enabled = enabled;
  if (!fps.empty()) ch.Capabilities["recording_fps"] = Capability{true, "", fps, "stringValue", nullptr};
  ch.Capabilities["recording_resolution"] = Capability{true, "", res, "stringValue", nullptr};
  d.Channels.push_back(ch);
  return d;
}

TEST_F(ServicesTest, CreatedRecordingsSettleIntoOneRefresh) {
  auto cm = std::make_shared<ScriptedManager>(RecordingDoc(true, "25", "1920x1080"));
  auto svc = std::make_shared<RecordingEventService>(
      req_, cm, publisher_, [] { return std::vector<std::string>{"rule-a"}; }, opts_);
  ASSERT_TRUE(svc->Run(ctx_));
  ASSERT_TRUE(events_.WaitForSubscriptions(1, 10s));
  EXPECT_EQ(events_.Subscriptions()[0].request["params"]["eventFilterList"][0]["contentFilter"],
            "boolean(//SimpleItem[@Name=\"name\" and @Value=\"rule-a\"])");

  // Other statuses start nothing.
  events_.Push(RecorderEvent("Recording"));
  events_.Push(RecorderEvent("Deleted"));
  EXPECT_EQ(PostsAfterQuiet(), 0u);

  // A burst (lower case counts too) gives one refresh once it has settled: each
  // event comes before the quiet time of the one before has passed.
  for (int i = 0; i < 3; ++i) {
    events_.Push(RecorderEvent(i == 1 ? "created" : "Created"));
    std::this_thread::sleep_for(90ms);
  }
  ASSERT_TRUE(posts_.WaitDone(1));
  EXPECT_EQ(PostsAfterQuiet(), 1u);
  EXPECT_EQ(cm->Reads(), 1);

  // Events that never stop still refresh by the limit after the first.
  for (int i = 0; i < 12; ++i) {
    events_.Push(RecorderEvent("Created"));
    std::this_thread::sleep_for(60ms);
  }
  EXPECT_GE(posts_.Docs().size(), 2u);
}

TEST_F(ServicesTest, RefreshWaitsForRecordingDataOrGivesUp) {
  struct Case {
    const char* name;
    DeviceCapabilityRequest doc;
    Error readErr;
    int reads;
    size_t posts;
  };
  const Case cases[] = {
      {"ready", RecordingDoc(true, "25", "1920x1080"), {}, 1, 1},
      {"disabled channel without fps", RecordingDoc(false, "", ""), {}, 1, 1},
      {"enabled channel without resolution: best effort", RecordingDoc(true, "25", ""), {}, 7, 1},
      {"read fails", RecordingDoc(true, "25", "1920x1080"), Error::New("camera gone"), 1, 0},
  };
  size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cm = std::make_shared<ScriptedManager>(c.doc);
    if (c.readErr) cm->FailReads(c.readErr);
    auto [ctx, cancel] = context::WithCancel(ctx_);
    auto svc = std::make_shared<RecordingEventService>(req_, cm, publisher_, nullptr, opts_);
    ASSERT_TRUE(svc->Run(ctx));
    const size_t subs = events_.Subscriptions().size();
    ASSERT_TRUE(events_.WaitForSubscriptions(subs + 1, 10s));
    events_.Push(RecorderEvent("Created"));
    for (int i = 0; i < 200 && cm->Reads() < c.reads; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(PostsAfterQuiet(), before + c.posts);
    EXPECT_EQ(cm->Reads(), c.reads);
    if (c.posts) { EXPECT_EQ(posts_.Docs().back(), c.doc); }
    before += c.posts;
    cancel();
    events_.Drop();
  }
}

TEST(ContentFilter, QuotesRuleNamesAsXPathLiterals) {
  struct Case {
    std::string in, want;
  };
  const Case literals[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"x\"y'z", "concat(\"x\", '\"', \"y'z\")"},
      {"\"a'\"", "concat('\"', \"a'\", '\"')"},
  };
  for (const Case& c : literals) EXPECT_EQ(xpathStringLiteral(c.in), c.want) << c.in;
  EXPECT_EQ(recordingRuleContentFilter({}), "");
  EXPECT_EQ(recordingRuleContentFilter({"a", "", "b"}),
            "boolean(//SimpleItem[@Name=\"name\" and @Value=\"a\"]) or "
            "boolean(//SimpleItem[@Name=\"name\" and @Value=\"b\"])");
}

TEST(DeviceLinkWatcher, PushesOnlyAChangedTemplateAndRemembersItOnlyWhenPosted) {
  auto doc = [](std::string v) {
    DeviceCapabilityRequest d;
    d.Device["device_link_template"] = Capability{true, "", v, "stringValue", nullptr};
    return d;
  };
  Posts posts;
  auto pub = std::make_shared<CapabilitiesPublisher>(posts.Fn());
  auto cm = std::make_shared<ScriptedManager>(doc("https://a"));
  DeviceLinkWatcher w(cm, pub, 1h);
  w.Run(Context::Background(), doc("https://a"));
  w.checkAndPublish(Context::Background());
  EXPECT_EQ(posts.Docs().size(), 0u);  // unchanged

  cm->SetDoc(doc("https://b"));
  posts.Fail(true);
  w.checkAndPublish(Context::Background());
  EXPECT_EQ(posts.Docs().size(), 1u);
  EXPECT_EQ(w.Last(), "https://a");  // not posted: tried again next time

  posts.Fail(false);
  w.checkAndPublish(Context::Background());
  EXPECT_EQ(posts.Docs().size(), 2u);
  EXPECT_EQ(w.Last(), "https://b");
  w.checkAndPublish(Context::Background());
  EXPECT_EQ(posts.Docs().size(), 2u);

  // Without a published document the first check pushes any template.
  DeviceLinkWatcher fresh(cm, pub, 1h);
  fresh.Run(Context::Background(), {});
  fresh.checkAndPublish(Context::Background());
  EXPECT_EQ(posts.Docs().size(), 3u);
}

// A check that fails once the stop has come was cut short by it: no error.
TEST(DeviceLinkWatcher, ACheckCutShortByTheStopLogsNoError) {
  DeviceCapabilityRequest d;
  d.Device["device_link_template"] = Capability{true, "", "https://b", "stringValue", nullptr};
  Posts posts;
  posts.Fail(true);
  auto pub = std::make_shared<CapabilitiesPublisher>(posts.Fn());
  auto cm = std::make_shared<ScriptedManager>(d);
  DeviceLinkWatcher w(cm, pub, 1h);
  w.Run(Context::Background(), {});
  logger::Capture cap;
  w.checkAndPublish(Context::Background());
  EXPECT_THAT(cap.Text(), testing::HasSubstr("ERROR\tdevice link watcher: failed to publish capabilities"));
  auto [ctx, stop] = context::WithCancel(Context::Background());
  stop();
  logger::Capture quiet;
  w.checkAndPublish(ctx);
  EXPECT_THAT(quiet.Text(), testing::Not(testing::HasSubstr("ERROR"))) << quiet.Text();
  EXPECT_EQ(w.Last(), "");
}

}  // namespace
}  // namespace vexo::events

namespace vexo::events {
namespace {

long RSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// On demand (--gtest_also_run_disabled_tests): a camera that sends 10,000
// address events a second for 10 s, then one 16 MiB message. Prints the
// process's RSS before, after the flood and after the large message; the
// service must still push for an event sent afterwards.
TEST_F(ServicesTest, DISABLED_LoadFloodAndOversizedMessage) {
  logger::Config cfg;
  cfg.ConsoleLevel = logger::Level::Info;
  std::atomic<uint64_t> lines{0};
  auto quiet = logger::New(cfg, [&](std::string_view) { ++lines; });
  auto old = logger::ReplaceGlobal(*quiet);
  auto cm = std::make_shared<ScriptedManager>(DocWithIP("10.0.0.1"));
  // A DMS that takes 20 ms a post, as a remote one would; only the last address is kept.
  std::mutex lastMu;
  std::string last;
  std::atomic<size_t> posted{0};
  auto publisher = std::make_shared<CapabilitiesPublisher>(
      [&](const Context&, const DeviceCapabilityRequest& d, const utils::RetryConfig&) -> Result<void> {
        std::this_thread::sleep_for(20ms);
        std::lock_guard l(lastMu);
        last = d.Device.at("device_local_ip").CurrentValue;
        ++posted;
        return errors::Ok();
      });
  auto lastAddress = [&] {
    std::lock_guard l(lastMu);
    return last;
  };
  auto svc = std::make_shared<IPChangedEventService>(req_, cm, publisher, opts_);
  ASSERT_TRUE(svc->Run(ctx_));
  ASSERT_TRUE(events_.WaitForSubscriptions(1, 10s));
  const long before = RSSKiB();
  const auto start = std::chrono::steady_clock::now();
  size_t sent = 0;
  for (int tick = 0; tick < 1000; ++tick) {  // 10 s of 10 ms ticks, 100 events each
    std::vector<std::string> batch;
    for (int i = 0; i < 100; ++i) batch.push_back(AddressEvent("10.1." + std::to_string(tick % 250) + "." + std::to_string(i)));
    events_.PushBatch(batch);
    sent += batch.size();
    std::this_thread::sleep_until(start + (tick + 1) * 10ms);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  std::this_thread::sleep_for(1s);
  const long afterFlood = RSSKiB();
  const size_t postsAfterFlood = posted.load();
  events_.Push(fakes::CameraEvents::Notification("tns1:Device/tnsaxis:Network/AddressAdded", {},
                                                 {{"address", std::string(16 << 20, '9')}}));
  ASSERT_TRUE(events_.WaitForSubscriptions(2, 20s));  // the stream dropped it and came back
  const long afterLarge = RSSKiB();
  events_.Push(AddressEvent("172.16.0.9"));
  for (int i = 0; i < 500 && lastAddress() != "172.16.0.9"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lastAddress(), "172.16.0.9");
  logger::ReplaceGlobal(old);
  std::printf("sent %zu events in %.1f s; %zu posts; %llu log lines\n", sent,
              std::chrono::duration<double>(took).count(), postsAfterFlood,
              static_cast<unsigned long long>(lines.load()));
  std::printf("RSS KiB: before %ld, after flood %ld, after 16 MiB message %ld, at end %ld\n", before, afterFlood,
              afterLarge, RSSKiB());
}

}  // namespace
}  // namespace vexo::events
