// The checker's series from fixture rules and an injected block-device tree, as
// the metrics exposition writes them, and its pacing.
#include "src/application/lower_frequency_checker/lower_frequency_checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/support/temp_dir.h"

namespace vexo::lower_frequency_checker {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Never asked: the action service is played by the fixture functions.
class NoCamera : public devicerequester::Requester {
 public:
  // Returns an error rather than an empty success, so a request that slipped past the fixture
  // functions would count as a failed reading and not as valid data.
  devicerequester::Reply Request(const Context&, std::string_view, std::string_view,
                                 const std::optional<devicerequester::Body>&, const devicerequester::Target&,
                                 const devicerequester::RequestOptions&) override {
    return {0, errors::Error::New("no camera")};
  }
  std::string URL(const std::vector<std::string>&) const override { return ""; }
};

// The second field is derived from the name, "rec-a" giving "rec-a-id", so it differs from both
// the map key and the configuration id in action. A count that joined on the wrong field would
// find no match.
cameraconfig::ActionRule Rule(std::string name, std::string action, bool enabled) {
  return {name, name + "-id", std::move(action), enabled};
}

// Plays the action service with two results that a test may replace between passes. The functions
// from Service() hold this object's address, so it must outlive every checker and loop that uses
// them. The tests assign rules and configs without taking the mutex, which is sound only because
// no loop is running at those moments.
struct Camera {
  std::mutex mu;
  errors::Result<cameraconfig::ActionRules> rules = cameraconfig::ActionRules{};
  errors::Result<std::map<std::string, bool>> configs = std::map<std::string, bool>{};
  // Counts rule requests, failed ones included, and not configuration requests. It is atomic
  // because a loop raises it on a worker while the test thread polls it.
  std::atomic<int> calls{0};

  ActionService Service() {
    ActionService s;
    s.GetActionRules = [this](const Context&, devicerequester::Requester&) {
      ++calls;
      std::lock_guard lk(mu);
      return rules;
    };
    s.GetRecordsToSDCard = [this](const Context&, devicerequester::Requester&) {
      std::lock_guard lk(mu);
      return configs;
    };
    return s;
  }
};

class CheckerTest : public ::testing::Test {
 protected:
  // Gives each test its own registry and set, so that Exposition() sees this fixture's series and
  // nothing left in the process-wide registry. The block-device root is an empty temporary
  // directory: until Card() is called there is no card.
  void SetUp() override {
    set_ = std::make_shared<metrics::Set>();
    registry_.RegisterSet(set_);
    opts_.metrics = std::make_shared<metrics::LowerFrequencyMetrics>(set_);
    opts_.sysBlockRoot = dir_.path();
    opts_.actions = camera_.Service();
  }
  // Each value gets a trailing newline, as sysfs attributes have, so the expected labels also
  // prove that it is trimmed. Files not named in the call are left as they were, absent or from an
  // earlier call.
  void Card(const std::map<std::string, std::string>& files) {
    std::filesystem::create_directories(dir_ / "mmcblk1/device");
    std::filesystem::create_directories(dir_ / "mmcblk1/queue");
    for (const auto& [rel, text] : files) dir_.Write("mmcblk1/" + rel, text + "\n");
  }
  // The options are copied at the call, so later changes to opts_ do not reach the checker.
  // Changes to camera_ do, because the copied functions still point to it.
  LowerFrequencyChecker Checker() {
    return LowerFrequencyChecker(opts_.metrics, 1h, std::make_shared<NoCamera>(), logger::Named("test"), opts_);
  }
  // The lower-frequency lines of the exposition.
  std::vector<std::string> Exposition() const {
    std::string out;
    registry_.WritePrometheus(out, false);
    std::vector<std::string> lines;
    size_t start = 0;
    // The scan needs the text to end in a newline, as the exposition format requires. Then end is
    // a real position on each turn, and end + 1 is either the start of the next line or
    // out.size(), which ends the loop.
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      std::string line = out.substr(start, end - start);
      // With position 0, rfind can match only at the start of the line, which makes this a prefix
      // test. Comment lines, which begin with "#", drop out.
      if (line.rfind("k3k_mmc_card_info", 0) == 0 || line.rfind("k3k_device_event_rules_info", 0) == 0) {
        lines.push_back(line);
      }
      start = end + 1;
    }
    return lines;
  }

  metrics::Registry registry_;
  std::shared_ptr<metrics::Set> set_;
  support::TempDir dir_;
  Camera camera_;
  Options opts_;
};

TEST_F(CheckerTest, SeriesFromFixtureRulesAndTheCardTree) {
  Card({{"device/manfid", "0x000003"},
        {"device/oemid", "0x5344"},
        {"device/name", "SC64G"},
        {"device/type", "SD"},
        {"device/serial", "0x1234abcd"},
        {"device/date", "06/2023"},
        {"device/fwrev", "0x0"},
        {"device/hwrev", "0x8"},
        {"ro", "0"},
        {"queue/write_cache", "write back"}});
  // Four rules, three of them enabled: rec-a, motion and orphan. c1 and c2 record to the card, so
  // rec-a and rec-b give record_to_sd 2, and rec-a alone is enabled as well, giving 1. The id
  // "gone" is not in the map below, so orphan counts in the totals but not as recording.
  camera_.rules = cameraconfig::ActionRules{
      {"rec-a", Rule("rec-a", "c1", true)},      // records to SD, enabled
      {"rec-b", Rule("rec-b", "c2", false)},     // records to SD, disabled
      {"motion", Rule("motion", "c3", true)},    // another action
      {"orphan", Rule("orphan", "gone", true)},  // its configuration no longer exists
  };
  camera_.configs = std::map<std::string, bool>{{"c1", true}, {"c2", true}, {"c3", false}};
  Checker().tick(Context::Background());
  // ElementsAre also fixes the order of the two lines. The card's values appear as read,
  // hexadecimal text included; only "ro" is translated, "0" becoming "false".
  EXPECT_THAT(
      Exposition(),
      ::testing::ElementsAre("k3k_device_event_rules_info{total=\"4\",total_enabled=\"3\",record_to_sd=\"2\","
                             "record_to_sd_enabled=\"1\"} 1",
                             "k3k_mmc_card_info{device=\"mmcblk1\",manfid=\"0x000003\",oemid=\"0x5344\",name=\"SC64G\","
                             "type=\"SD\",serial=\"0x1234abcd\",date=\"06/2023\",fwrev=\"0x0\",hwrev=\"0x8\","
                             "read_only=\"false\",write_cache=\"write back\"} 1"));
}

TEST_F(CheckerTest, FailedOrEmptyReadingsKeepTheLastSeries) {
  logger::Capture log;
  camera_.rules = cameraconfig::ActionRules{{"r", Rule("r", "c1", true)}};
  camera_.configs = std::map<std::string, bool>{{"c1", true}};
  LowerFrequencyChecker checker = Checker();

  // No card device: only the rule series, and the warning.
  checker.tick(Context::Background());
  const std::string rules =
      "k3k_device_event_rules_info{total=\"1\",total_enabled=\"1\",record_to_sd=\"1\",record_to_sd_enabled=\"1\"} 1";
  EXPECT_THAT(Exposition(), ::testing::ElementsAre(rules));
  EXPECT_THAT(log.Text(), HasSubstr("failed to read SD card info, skipping metric update"));

  // A name alone is identity enough for a series. The attributes without a file become empty
  // labels instead of vanishing, and "ro" with "1" reads as "true".
  Card({{"device/name", "SC64G"}, {"ro", "1"}});
  checker.tick(Context::Background());
  const std::string card =
      "k3k_mmc_card_info{device=\"mmcblk1\",manfid=\"\",oemid=\"\",name=\"SC64G\",type=\"\",serial=\"\",date=\"\","
      "fwrev=\"\",hwrev=\"\",read_only=\"true\",write_cache=\"\"} 1";
  EXPECT_THAT(Exposition(), ::testing::ElementsAre(rules, card));

  // A card without identity, a failing rule list, then a failing configuration list.
  std::filesystem::remove(dir_ / "mmcblk1/device/name");
  camera_.rules = errors::Fail(errors::Error::New("500 Internal Server Error: "));
  // The device directory and "ro" are still there, but with the name gone no identity value is
  // left, so the card is skipped rather than published with empty labels.
  checker.tick(Context::Background());
  EXPECT_THAT(Exposition(), ::testing::ElementsAre(rules, card));
  camera_.rules = cameraconfig::ActionRules{};
  // The rule list is readable again but empty, so counts taken from it alone would turn total to
  // 0. The unchanged series shows that both lists must succeed before anything is written.
  camera_.configs = errors::Fail(errors::Error::New("request failed"));
  checker.tick(Context::Background());
  EXPECT_THAT(Exposition(), ::testing::ElementsAre(rules, card));
  EXPECT_THAT(log.Text(), HasSubstr("SD card info has no identity values"));
  EXPECT_THAT(log.Text(), HasSubstr("failed to get action rules, skipping event rule metrics"));
  EXPECT_THAT(log.Text(), HasSubstr("failed to get action configurations, skipping event rule metrics"));

  // A new reading replaces the series: one of each name.
  camera_.configs = std::map<std::string, bool>{};
  // An empty rule list is a valid reading, unlike a failed one, and publishes zeros. The card
  // still has no identity, so its old series stays beside the new counts.
  checker.tick(Context::Background());
  EXPECT_THAT(Exposition(), ::testing::ElementsAre("k3k_device_event_rules_info{total=\"0\",total_enabled=\"0\","
                                                   "record_to_sd=\"0\",record_to_sd_enabled=\"0\"} 1",
                                                   card));
}

// Polls up to 500 times, 10 ms apart, so it gives up after about 5 s. The condition is evaluated
// once more for the result, so it must stay true once it has become true.
bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(10ms);
  return cond();
}

TEST_F(CheckerTest, StartPassesAtOnceThenEveryPeriod) {
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  task::Periodic loop = Start(ctx, 20ms, std::make_shared<NoCamera>(), opts_);
  // The first call comes from the immediate pass; the second and third show that the period
  // repeats it.
  EXPECT_TRUE(WaitFor([&] { return camera_.calls.load() >= 3; }));
  EXPECT_EQ(Exposition().size(), 1u);  // the rule series; no card device here
  // The loop ends through its context, so cancel must come before Wait. Waiting also keeps the
  // loop from calling into camera_ after the fixture is destroyed.
  cancel();
  loop.Wait();
  EXPECT_TRUE(loop.Stopped());
}

TEST_F(CheckerTest, ItsSetJoinsTheProcessExposition) {
  opts_.metrics = nullptr;  // as start-up calls it
  // No configuration is set, so "c9" is unknown and the disabled rule adds to total alone: 1, 0,
  // 0, 0.
  camera_.rules = cameraconfig::ActionRules{{"r", Rule("r", "c9", false)}};
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  task::Periodic loop = Start(ctx, 1h, std::make_shared<NoCamera>(), opts_);
  const std::string series =
      "k3k_device_event_rules_info{total=\"1\",total_enabled=\"0\",record_to_sd=\"0\",record_to_sd_enabled=\"0\"} 1";
  // With a period of one hour, only the immediate pass can produce the series within the wait. The
  // default registry is shared by the whole process, hence a search for one line and not a
  // comparison of the full text.
  EXPECT_TRUE(WaitFor([&] {
    std::string out;
    metrics::DefaultRegistry().WritePrometheus(out, false);
    return out.find(series) != std::string::npos;
  }));
  cancel();
  loop.Wait();
}

}  // namespace
}  // namespace vexo::lower_frequency_checker
