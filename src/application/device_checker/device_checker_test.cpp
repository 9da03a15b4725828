/*
 * Runs whole ticks of the device checker against camera doubles and judges them by the requests
 * the camera saw, the rules and scenarios left in the doubles, the log text and the metrics. The
 * fixture puts the doubles in a known state, a test bends that state or makes a call fail, then
 * builds a checker and ticks it. Requests are compared as short "path op" strings, without the 401
 * answers that Digest causes. Two further tests do without the fixture: one uses a camera that
 * never answers, the other checks the arithmetic of the period and its jitter.
 */
#include "src/application/device_checker/device_checker.h"

#include <cstdint>
#include <future>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "src/infrastructure/config/channel/channel.h"
#include "tests/support/rigs/camera_rig.h"
#include "src/infrastructure/config/features/analyticsmetadata/analyticsmetadata.h"
#include "src/infrastructure/config/features/motiondetection/motiondetection.h"
#include "src/logger/logger.h"
#include "tests/fakes/camera_disks.h"
#include "tests/support/loopback.h"

namespace vexo::device_checker {
namespace {

using namespace std::chrono_literals;
using fakes::CameraActions;

// One request as "path op": the JSON method or the SOAP operation it carries.
std::string Describe(const fakes::RecordedRequest& r) {
  std::string op;
  if (r.path == "/vapix/services") {
    pugi::xml_document doc;
    // Parsing starts at the first angle bracket, so anything ahead of the XML does not matter. A
    // body without one leaves the operation empty.
    const auto at = r.body.find('<');
    if (at != std::string::npos && doc.load_string(r.body.c_str() + at)) {
      for (auto body : doc.document_element().children()) {
        std::string n = body.name();
        // Cuts off the namespace prefix, whatever it is. For a name without a colon, npos + 1
        // wraps to 0 and the whole name is kept.
        if (n.substr(n.find(':') + 1) != "Body") continue;
        std::string name = body.first_child().name();
        op = name.substr(name.find(':') + 1);
      }
    }
  } else if (auto j = nlohmann::json::parse(r.body, nullptr, false); j.is_object() && j.contains("method")) {
    // The parse is told not to throw: text that is not JSON yields a discarded value, which is no
    // object, and falls through to the branches below.
    op = j["method"].get<std::string>();
  } else if (!r.raw_query.empty()) {
    op = r.raw_query;
  } else {
    // Last resort for a form-encoded POST, whose parameters travel in the body, such as the update
    // of the recording split.
    op = r.body;
  }
  return r.path + " " + op;
}

manifest::App App(std::string name, std::string status) {
  manifest::App a;
  a.Name = std::move(name);
  a.Version = "1.2.3";
  a.Status = std::move(status);
  return a;
}

// Fixture holding everything a checker is built from. The members must outlive the checkers made
// from them, because the callbacks capture the fixture and the profile lock is shared with it.
class Checker : public rigs::CameraRig {
 protected:
  void SetUp() override {
    CameraRig::SetUp();
    ResetState();
  }
  // Used before each test and again between the cases of the table tests. It does not touch action
  // rules, stream profiles, parameters or injected failures; a test that changes those between
  // cases has to reset them itself.
  void ResetState() {
    // This cache outlives a single checker. A value left by an earlier test would drop
    // getConfigurationCapabilities from the requests of the first tick.
    motiondetection::GetCapabilitiesCacheInstance().reset();
    channel::InitConfigStores(opts_.Channels, {"I0", "I1"});
    channel::SetDMSChannelMapping(opts_.Channels,
                                  {{"cloud-0", {"cloud-0", "I0", true}}, {"cloud-1", {"cloud-1", "I1", false}}});
    // The scenario with id 3 stands for one set up by somebody else: the checker has to keep it
    // and number its own after it.
    analytics_.SetConfiguration(nlohmann::json::parse(
        R"({"devices":[{"id":1,"type":"camera","isActive":false,"rotation":0},{"id":2,"type":"camera","isActive":false,"rotation":0}],
            "scenarios":[{"id":3,"name":"Someone's","type":"fence","devices":[{"id":1}]}]})"));
    analytics_.SetProducers({{"AnalyticsSceneDescription", "", {{1, false}, {2, true}}}});
    // One outgoing video stream, which the active streams metric reports as 1.
    analytics_.SetStreams(nlohmann::json::parse(
        R"([{"direction":"outgoing","media":"video","mime":"video/h264","state":"playing","stream_protocol":"rtsp","transport_protocol":"tcp"}])"));
    cam_.On("POST", "axis-cgi/basicdeviceinfo.cgi",
            fakes::Answer::Json(R"({"apiVersion":"1.3","data":{"propertyList":{"ProdNbr":"P3265-LVE","Version":"12.6.97",
              "ProdShortName":"P3265-LVE","ProdType":"Dome Camera","Architecture":"aarch64","Soc":"CV25"}}})"));
    waits_.clear();
    // Notes the delay asked for but waits 10 ms at most, so a 30 s wait shows up as 30 in waits_
    // and costs the test next to nothing.
    opts_.Wait = [this](const Context& ctx, std::chrono::nanoseconds d) {
      waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      return ctx.WaitFor(10ms);
    };
  }
  std::vector<int64_t> waits_;  // seconds asked of each wait
  // Build the checker after changing opts_, since the options are handed over here. The
  // application list is read through the callback, so SetApps also affects a checker that already
  // exists. An empty list is reported as not available, through the false in the pair.
  std::unique_ptr<DeviceChecker> Make() {
    return std::make_unique<DeviceChecker>(opts_, req_, req_, profileLock_, [this] {
      std::lock_guard lk(appsMu_);
      return std::pair{apps_, !apps_.empty()};
    }, nullptr);
  }
  // The requests of one tick, in order.
  std::vector<std::string> Tick(DeviceChecker& c) {
    cam_.Log().Clear();
    c.Tick(Context::Background());
    std::vector<std::string> out;
    for (const auto& r : cam_.Log().All()) {
      // The log also holds the refused first half of each Digest exchange. Dropping the 401s
      // leaves one entry per logical request, so the expected lists do not depend on how often the
      // camera challenges.
      if (r.status != 401) out.push_back(Describe(r));
    }
    return out;
  }
  // Requests of the path past the Digest challenge.
  size_t Answered(const std::string& path) {
    size_t n = 0;
    for (const auto& r : cam_.Log().Find("POST", path)) n += r.status != 401;
    return n;
  }
  void SetApps(std::vector<manifest::App> apps) {
    // The callback given to the checker takes the same lock, as a tick may run on another thread.
    std::lock_guard lk(appsMu_);
    apps_ = std::move(apps);
  }
  fakes::CameraDisks disks_{cam_};
  Options opts_;
  std::mutex profileLock_;
  std::mutex appsMu_;
  std::vector<manifest::App> apps_;
};

// The reads every steady tick repeats, in the order they are sent. Each one checks a setting that
// the first tick may have had to repair.
const std::vector<std::string> kReads = {
    "/axis-cgi/disks/list.cgi diskid=SD_DISK",
    "/vapix/services GetActionRules",
    "/axis-cgi/param.cgi action=list&group=root.Recording.DefaultSplitDuration",
    "/axis-cgi/streamprofile.cgi list",
};

TEST_F(Checker, FirstTickSetsUpTheCameraAndLaterTicksOnlyRead) {
  // One application running, one stopped, and one whose status is in lower case; the metric checks
  // at the end tell the three apart.
  SetApps({App("objectanalytics", "Running"), App("vexo_edge_poc", "Stopped"), App("other", "running")});
  auto c = Make();
  const auto first = Tick(*c);
  EXPECT_EQ(waits_, (std::vector<int64_t>{30})) << "the first motion set-up waits for Object Analytics";
  // Equality covers the order too. The split is read before it is written, and each of the two
  // channels gets a stream profile. The first two pairs of configuration and rule belong to
  // recording. The last two belong to motion detection and come after setConfiguration, because
  // their topics name the scenarios it creates.
  EXPECT_EQ(first, (std::vector<std::string>{
                       "/axis-cgi/basicdeviceinfo.cgi getAllProperties",
                       "/axis-cgi/streamstatus.cgi getAllStreams",
                       "/axis-cgi/analyticsmetadataconfig.cgi listProducers",
                       "/axis-cgi/analyticsmetadataconfig.cgi setEnabledProducers",
                       "/axis-cgi/disks/list.cgi diskid=SD_DISK",
                       "/vapix/services GetActionRules",
                       "/axis-cgi/param.cgi action=list&group=root.Recording.DefaultSplitDuration",
                       "/axis-cgi/param.cgi action=update&root.Recording.DefaultSplitDuration=10",
                       "/axis-cgi/streamprofile.cgi list",
                       "/axis-cgi/streamprofile.cgi create",
                       "/axis-cgi/streamprofile.cgi create",
                       "/vapix/services AddActionConfiguration",
                       "/vapix/services AddActionRule",
                       "/vapix/services AddActionConfiguration",
                       "/vapix/services AddActionRule",
                       "/local/objectanalytics/control.cgi getConfigurationCapabilities",
                       "/local/objectanalytics/control.cgi getConfiguration",
                       "/local/objectanalytics/control.cgi setConfiguration",
                       "/vapix/services AddActionConfiguration",
                       "/vapix/services AddActionRule",
                       "/vapix/services AddActionConfiguration",
                       "/vapix/services AddActionRule",
                   }));
  // The scenarios joined the one that was there, and each channel's rule
  // notifies with its cloud channel id.
  auto scenarios = analytics_.Configuration()["scenarios"];
  // The existing scenario has id 3, so the new ones get 4 and 5. That is why the rule of the
  // second channel listens to Device2Scenario5.
  ASSERT_EQ(scenarios.size(), 3u);
  EXPECT_EQ(scenarios[0]["name"], "Someone's");
  EXPECT_EQ(scenarios[1]["id"], 4);
  auto configs = actions_.Configurations();
  // Entries 0 and 1 are for recording, 2 and 3 for motion, so index 3 is the motion entry of the
  // second channel.
  ASSERT_EQ(configs.size(), 4u);
  EXPECT_EQ(configs[3].Parameter("message"), "cloud-1");
  EXPECT_EQ(actions_.Rules()[3].topic, "tnsaxis:CameraApplicationPlatform/ObjectAnalytics/Device2Scenario5");

  // Nothing left to repair: basic information kept, scene description done.
  std::vector<std::string> steady = {"/axis-cgi/streamstatus.cgi getAllStreams"};
  // No writes appear here: the doubles kept what the first tick set. The capabilities are not
  // asked for again either.
  steady.insert(steady.end(), kReads.begin(), kReads.end());
  steady.push_back("/local/objectanalytics/control.cgi getConfiguration");
  // Two ticks in a row, to show that the steady state holds and is not just the step after set-up.
  EXPECT_EQ(Tick(*c), steady);
  EXPECT_EQ(Tick(*c), steady);
  EXPECT_EQ(waits_.size(), 1u) << "later set-ups start at once";

  // The metrics of the tick.

  EXPECT_EQ(rigs::MetricValue("k3k_device_active_streams{device_id=\"not_set\"}"), 1);
  // Running reads as 1 and Stopped as 2, while the application named "other" reads 0.
  EXPECT_EQ(rigs::MetricValue("k3k_service_status{device_id=\"not_set\",name=\"vexo_edge_poc\",type=\"acap\"}"), 2);
  EXPECT_EQ(rigs::MetricValue("k3k_service_status{device_id=\"not_set\",name=\"objectanalytics\",type=\"acap\"}"), 1);
  EXPECT_EQ(rigs::MetricValue("k3k_service_status{device_id=\"not_set\",name=\"other\",type=\"acap\"}"), 0);
  // An info metric: its value is 1 and the facts are in the labels. The lookup needs the full
  // label text in this order, so a change to the basic information set in ResetState has to be
  // repeated here.
  EXPECT_EQ(rigs::MetricValue("k3k_device_info{device_id=\"not_set\",firmware_version=\"12.6.97\",device_model=\"P3265-LVE\","
                                 "product_type=\"Dome Camera\",architecture=\"aarch64\",soc=\"CV25\",sd_disk_status=\"OK\","
                                 "sd_disk_filesystem=\"vfat\",sd_disk_encrypted=\"false\"}"),
            1);
}

// Each case breaks one thing the tick depends on, then checks which later steps are left out,
// which still go ahead, and what the log says about it. A failed rule listing stops all that
// builds on rules, while a failed split update leaves motion detection running.
TEST_F(Checker, WhatSkipsWhat) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::vector<std::string> absent;   // no request of these in the tick
    std::vector<std::string> present;  // and these sent
    std::string logged;
  };
  const fakes::Answer fault{500, "application/soap+xml", "<Envelope/>", {}};
  const std::vector<Case> cases = {
      {"rule listing fails",
       [&] { actions_.FailWith(CameraActions::kGetRules, fault); },
       {"/axis-cgi/param.cgi", "/axis-cgi/streamprofile.cgi", "/local/objectanalytics/control.cgi"},
       {"/vapix/services GetActionRules"},
       "failed to get action rules from device, skipping motion detection requirements"},
      {"split update fails",
       [&] { config_.params.FailUpdates(fakes::Answer::Text("no", 500)); },
       {"/axis-cgi/streamprofile.cgi"},
       {"/local/objectanalytics/control.cgi setConfiguration"},
       "failed to apply default recording split"},
      {"object analytics stopped", [&] { SetApps({App("objectanalytics", "Stopped")}); },
       {"/local/objectanalytics/control.cgi"}, {"/axis-cgi/streamprofile.cgi create"}, "AOA not running yet, skipping motion detection"},
      {"no applications listed", [&] { SetApps({}); },
       {"/local/objectanalytics/control.cgi"}, {"/axis-cgi/streamprofile.cgi create"}, "ACAP cache empty, skipping service metrics"},
      {"scenarios fail",
       [&] { analytics_.FailWith(fakes::CameraAnalytics::kGetConfiguration, fakes::Answer::Text("no", 500)); },
       {"/vapix/services AddActionConfiguration"}, {},
       "failed to apply motion detection requirements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The doubles are shared by all cases, so this block undoes what the previous tick created and
    // any failure the previous script injected.
    ResetState();
    actions_.SetRules({});
    actions_.SetConfigurations({});
    config_.streams.SetProfiles({});
    // Differs from the 10 the checker wants, so each case has an update to make. With 10 already
    // in place the failing update would never be sent.
    config_.params.Set("root.Recording.DefaultSplitDuration", "15");
    for (auto op : {CameraActions::kGetRules}) actions_.ClearFailure(op);
    config_.params.FailUpdates(std::nullopt);
    analytics_.ClearFailure(fakes::CameraAnalytics::kGetConfiguration);
    // The default for a case; the scripts about applications replace it, which works because they
    // run later.
    SetApps({App("objectanalytics", "Running")});
    // Recording rules exist already, so the only rule requests are motion ones.
    if (c.name == "scenarios fail") {
      actions_.SetConfigurations({{"9", "Record", "com.axis.action.unlimited.recording.storage", {}}});
      actions_.SetRules({{"1", "VELMORA-RECORD-always", "true", "9"}, {"2", "VELMORA-RECORD-always-2", "true", "9"}});
    }
    c.script();
    logger::Capture cap;
    // Each case gets a new checker, so nothing remembered from an earlier case can hide a request.
    auto checker = Make();
    const auto sent = Tick(*checker);
    for (const auto& a : c.absent) {
      // rfind with position 0 matches only at the start, so a bare path rules out every operation
      // on it, reads as well as writes.
      for (const auto& s : sent) EXPECT_NE(s.rfind(a, 0), 0u) << s << " in " << ::testing::PrintToString(sent);
    }
    for (const auto& p : c.present) {
      EXPECT_NE(std::find_if(sent.begin(), sent.end(), [&](const std::string& s) { return s.rfind(p, 0) == 0; }), sent.end())
          << p;
    }
    EXPECT_NE(cap.Text().find(c.logged), std::string::npos) << cap.Text();
  }
}

TEST_F(Checker, MissingStreamStatusIsAskedOnceAndFailuresEveryTick) {
  SetApps({App("objectanalytics", "Stopped")});
  // First half: the camera lacks the call. The checker remembers this, so three ticks send one
  // request.
  analytics_.SetStreamStatusAvailable(false);
  auto c = Make();
  logger::Capture cap;
  for (int i = 0; i < 3; ++i) c->Tick(Context::Background());
  EXPECT_EQ(Answered("/axis-cgi/streamstatus.cgi"), 1u);
  EXPECT_NE(cap.Text().find("stream count API unsupported on this device; skipping future stream count checks"),
            std::string::npos);

  analytics_.SetStreamStatusAvailable(true);
  analytics_.FailWith(fakes::CameraAnalytics::kStreams, fakes::Answer::Text("busy", 500));
  // A new checker is needed, since the first one has given up on the call. A 500 is not taken as a
  // missing API, so two ticks ask twice.
  auto d = Make();
  cam_.Log().Clear();
  for (int i = 0; i < 2; ++i) d->Tick(Context::Background());
  EXPECT_EQ(Answered("/axis-cgi/streamstatus.cgi"), 2u);
}

// A settings write's recording restart holds the profile lock: the tick lists
// the camera's rules only once it has the lock, so it never works from a listing
// taken before the restart changed the rules.
TEST_F(Checker, RulesAreListedUnderTheProfileLock) {
  // With no applications listed the motion step is left out, and only the recording rules are at
  // stake.
  SetApps({});
  auto c = Make();
  // Taken before the tick starts, so the tick is certain to find it locked.
  std::unique_lock held(profileLock_);
  auto tick = std::async(std::launch::async, [&] { c->Tick(Context::Background()); });
  // Everything before the lock is done; the listing waits.
  ASSERT_TRUE(cam_.Log().WaitFor("GET", "/axis-cgi/disks/list.cgi", 1, 10s));
  // Still blocked after 200 ms, and no SOAP request has gone out, not even one that was refused.
  EXPECT_EQ(tick.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(cam_.Log().Count("POST", "/vapix/services"), 0u);
  // Meanwhile the restart replaces a rule (new id).
  actions_.SetConfigurations({{"9", "Record", "com.axis.action.unlimited.recording.storage", {}}});
  // Both rules exist under the expected names but with new ids. A listing from before this point
  // would have been empty and would have led to duplicates.
  actions_.SetRules({{"77", "VELMORA-RECORD-always", "true", "9"}, {"78", "VELMORA-RECORD-always-2", "true", "9"}});
  held.unlock();
  ASSERT_EQ(tick.wait_for(30s), std::future_status::ready);
  // Id 77 exists only since the swap, so finding it in the store proves that the listing came
  // after the unlock.
  EXPECT_EQ(opts_.Channels.recordings->Get("I0").first.RecordingRuleID, "77");
  EXPECT_EQ(actions_.Rules().size(), 2u) << "no second rule of the same name";
}

// A stop (the application's context ending) is no failure: a pass it cuts short
// ends where the stop found it, with no warning and no error, wherever that is.
TEST_F(Checker, AStopDuringAPassEndsItQuietly) {
  struct Case {
    std::string name;
    // Arranges the stop.
    std::function<void(const CancelFunc& stop)> arm;
    std::vector<std::string> absent;  // no request of these after the stop
  };
  const std::vector<Case> cases = {
      {"during the wait before the first motion set-up",
       [&](const CancelFunc& stop) {
         opts_.Wait = [stop](const Context& ctx, std::chrono::nanoseconds d) {
           // The stop comes first, so the wait below runs on a context that has already ended and
           // need not last the full 30 s.
           stop();
           return ctx.WaitFor(d);
         };
       },
       {"/local/objectanalytics/control.cgi"}},
      {"before the pass starts", [](const CancelFunc& stop) { stop(); },
       {"/vapix/services", "/axis-cgi/param.cgi", "/local/objectanalytics/control.cgi"}},
      // Last: the listing stays the stopping one.
      {"while the camera answers a request",
       [&](const CancelFunc& stop) {
         cam_.On("GET", "axis-cgi/disks/list.cgi", [stop](http::ResponseWriter& w, http::Request&) {
           // The context ends while the request is open and the camera then answers 500. The tick
           // has to put that failure down to the stop and not log it.
           stop();
           w.WriteHeader(500);
           (void)w.Write("stopping");
         });
       },
       {"/vapix/services", "/axis-cgi/param.cgi", "/local/objectanalytics/control.cgi"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also puts back the recording Wait that the first case replaces.
    ResetState();
    SetApps({App("objectanalytics", "Running")});
    auto [ctx, stop] = context::WithCancel(Context::Background());
    // Has to precede Make, because one case changes opts_.Wait, and precede Tick, because another
    // ends the context before the pass.
    c.arm(stop);
    auto checker = Make();
    logger::Capture cap;
    cam_.Log().Clear();
    checker->Tick(ctx);
    stop();
    for (const auto& line : cap.Lines()) {
      // The level opens each line, so only the start is tested; the word may occur further on in a
      // message.
      EXPECT_EQ(line.rfind("ERROR", 0), std::string::npos) << line;
      EXPECT_EQ(line.rfind("WARN", 0), std::string::npos) << line;
    }
    // Refused requests count here too: after the stop not even a challenge may be provoked.
    for (const auto& r : cam_.Log().All()) {
      for (const auto& a : c.absent) EXPECT_NE(r.path.rfind(a, 0), 0u) << Describe(r);
    }
  }
}

// A camera that accepts connections and never answers: every step ends by its
// bound (the requester's client time-out bounds the rule steps), and the next
// tick runs.
TEST(CheckerSilentCamera, TickEndsByItsDeadlines) {
  support::HeldSocket silent(true);
  ASSERT_TRUE(silent.ok());
  // One second per request, for the steps without a bound of their own in the options.
  auto req = rigs::CameraRequester("http://" + silent.HostPort(), {.timeout = 1s, .user = rigs::kRigUser, .password = rigs::kRigPassword});
  Options o;
  // Four bounds of 200 ms add up to at most 0.8 s per tick, so the 60 s allowed below only catch a
  // real hang.
  o.BasicInfoTimeout = o.StreamTimeout = o.SceneTimeout = o.SDTimeout = 200ms;
  std::mutex lock;
  DeviceChecker c(o, req, req, lock, [] { return std::pair{std::vector<manifest::App>{}, false}; }, nullptr);
  // On a thread of its own, so that a tick that hangs can be timed out.
  auto ticks = std::async(std::launch::async, [&] {
    c.Tick(Context::Background());
    c.Tick(Context::Background());
  });
  // The outcome is kept before the socket closes. Closing it can free a tick that is stuck, so
  // get() can return and the test fails instead of blocking.
  const bool ended = ticks.wait_for(60s) == std::future_status::ready;
  silent.Close();
  ticks.get();
  EXPECT_TRUE(ended);
  // Taking the lock from this thread shows that neither tick left it held. It is released again
  // because a locked mutex must not be destroyed.
  EXPECT_TRUE(lock.try_lock()) << "the profile lock is released";
  lock.unlock();
}

TEST(CheckerOptions, PeriodAndJitter) {
  // The jitter is a tenth of the period: 60 s gives 6 s and 20 s gives 2 s.
  auto o = OptionsFromFrequency(60);
  EXPECT_EQ(o.Period, 60s);
  EXPECT_EQ(o.Jitter, 6s);
  EXPECT_EQ(OptionsFromFrequency(20).Jitter, 2s);
  // A period beyond what nanoseconds hold waits as long as the longest one.
  for (int64_t far : {int64_t{9223372037}, std::numeric_limits<int64_t>::max()}) {
    auto longest = OptionsFromFrequency(far);
    // With a tenth on top, 8384883660 s comes to 9223372026 s, which still fits. The period is
    // capped low enough for the jitter to be added; a wrapped sum would fail the second check.
    EXPECT_EQ(longest.Period, OptionsFromFrequency(8384883660).Period) << far;
    EXPECT_GT(longest.Period + longest.Jitter, longest.Period) << far;
  }
  std::mutex m;
  // No tick runs here, so the requesters and callbacks can be null.
  DeviceChecker c(o, nullptr, nullptr, m, nullptr, nullptr);
  // The delay is random, hence 200 draws. The range is 60 s less or plus 6 s, with the lower end
  // included and the upper end not.
  for (int i = 0; i < 200; ++i) {
    auto d = c.NextDelay();
    EXPECT_GE(d, 54s);
    EXPECT_LT(d, 66s);
  }
}

}  // namespace
}  // namespace vexo::device_checker
