/*
 * Runs the rule step against a fake camera with two channels, I0 and I1, and checks what the
 * camera received, what was logged and what was counted. The fixture refills the channel stores,
 * and Apply passes in the rules the camera is taken to have. Metrics are shared by the whole
 * process, so the tests compare a counter before and after a run instead of expecting a fixed
 * value. The last test needs no camera and parses the two SOAP bodies directly.
 */
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "src/infrastructure/config/channel/channel.h"
#include "tests/support/rigs/camera_rig.h"
#include "src/infrastructure/config/features/motiondetection/motiondetection.h"
#include "src/logger/logger.h"

namespace vexo::motiondetection {
namespace {

using fakes::CameraActions;

// Names the full label set, so it picks out one channel and one error type; an empty channel
// stands for failures that belong to no channel.
double RuleFailures(const std::string& channel, const std::string& type) {
  return rigs::MetricValue("k3k_resource_action_failures_total{device_id=\"not_set\",channel_id=\"" + channel +
                              "\",resource_type=\"axis_rules\",resource_action=\"apply\",error_type=\"" + type + "\"}");
}
// Successes carry no error_type, so the channel and the resource type are enough here.
double RuleSuccesses(const std::string& channel) {
  return rigs::MetricValue("k3k_resource_action_success_total{device_id=\"not_set\",channel_id=\"" + channel +
                              "\",resource_type=\"axis_rules\"");
}

class Rules : public rigs::CameraRig {
 protected:
  void SetUp() override {
    CameraRig::SetUp();
    ResetStores();
  }
  // Leaves both channels ready for a rule, I0 with device 1 and scenario 5, I1 with device 2 and
  // scenario 6, so a test only has to spoil the part it is about.
  void ResetStores() {
    channel::InitConfigStores(stores_, {"I0", "I1"});
    channel::SetDMSChannelMapping(stores_,
                                  {{"cloud-0", {"cloud-0", "I0", true}}, {"cloud-1", {"cloud-1", "I1", false}}});
    SetScenario("I0", "1", "5");
    SetScenario("I1", "2", "6");
  }
  // Changes the two ids and hands the rest of the entry back as it was, so the channel's rule name
  // survives.
  void SetScenario(const std::string& id, const std::string& device, const std::string& scenario) {
    stores_.analytics->UpdateChannel(id, [&](channel::AxisObjectAnalyticsConfig c) {
      c.DeviceID = device;
      c.MotionScenarioID = scenario;
      return c;
    });
  }
  // Without arguments the camera is taken to have no rules and the default target is used.
  errors::Result<void> Apply(const cameraconfig::ActionRules& rules = {}, const NotificationTarget& t = {}) {
    return applyMotionDetectionRules(Context::Background(), *req_, rules, stores_, t);
  }
  // This test's stores.
  channel::Stores stores_;
};

TEST_F(Rules, EachChannelGetsItsNotificationAndRuleOnce) {
  const double before = RuleSuccesses("cloud-1");
  ASSERT_TRUE(Apply());
  auto configs = actions_.Configurations();
  auto rules = actions_.Rules();
  ASSERT_EQ(configs.size(), 2u);
  ASSERT_EQ(rules.size(), 2u);
  // Index 1 belongs to I1: rules are sent in name order, and the plain name sorts before the one
  // ending in -2.
  EXPECT_EQ(configs[1].name, "Velmora Motion Detection-2");
  EXPECT_EQ(configs[1].templateToken, "com.axis.action.unlimited.notification.tcp");
  EXPECT_EQ(configs[1].parameters, (std::vector<std::pair<std::string, std::string>>{
                                       {"host", "0.0.0.0"}, {"port", "8098"}, {"qos", "0"}, {"message", "cloud-1"}, {"period", "1"}}));
  EXPECT_EQ(rules[1].name, "Velmora Motion Detection-2");
  EXPECT_EQ(rules[1].enabled, "true");
  EXPECT_EQ(rules[1].primaryAction, configs[1].id);
  EXPECT_EQ(rules[1].topic, "tnsaxis:CameraApplicationPlatform/ObjectAnalytics/Device2Scenario6");
  // The body writes these quotes as entities; they are plain again once parsed.
  EXPECT_EQ(rules[1].message, "boolean(//SimpleItem[@Name=\"active\"\n\t\t\t\tand @Value=\"1\"])");
  EXPECT_EQ(RuleSuccesses("cloud-1"), before + 1);

  // The camera now has both rules (by name): nothing is sent.
  cameraconfig::ActionRules listed;
  for (const auto& r : rules) listed[r.name] = {r.name, r.id, r.primaryAction, true};
  // Drops the first run's requests, so the size below shows what the second run alone sends.
  cam_.Log().Clear();
  ASSERT_TRUE(Apply(listed));
  EXPECT_EQ(cam_.Log().Size(), 0u);
  EXPECT_EQ(RuleSuccesses("cloud-1"), before + 1);

  // The settings pick the notification's target; every value is escaped.
  actions_.SetConfigurations({});
  // Listing I0's rule leaves I1 as the one to create, hence a single configuration. The port
  // contains a quote, a less-than sign and an ampersand, which would break the attribute if
  // inserted raw; reading the same text back shows that it was escaped.
  ASSERT_TRUE(Apply({{"Velmora Motion Detection", {}}}, {"10.0.0.9", "9\"<&"}));
  ASSERT_EQ(actions_.Configurations().size(), 1u);
  EXPECT_EQ(actions_.Configurations()[0].Parameter("host"), "10.0.0.9");
  EXPECT_EQ(actions_.Configurations()[0].Parameter("port"), "9\"<&");
}

TEST_F(Rules, ChannelsThatCannotNotifyAreSkipped) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string warning;
  };
  // Each setup spoils I1 alone. The first two cases share a warning because device and scenario id
  // are tested together.
  const std::vector<Case> cases = {
      {"no scenario id yet", [&] { SetScenario("I1", "2", ""); }, "channel has empty device or scenario ID, skipping rules"},
      {"no device id", [&] { SetScenario("I1", "", "6"); }, "channel has empty device or scenario ID, skipping rules"},
      {"no cloud channel id",
       [&] {
         stores_.channels->UpdateChannel("I1", [](channel::ChannelConfig c) {
           c.ID = "";
           return c;
         });
       },
       "channel has no cloud channel id yet, skipping rules"},
      {"not in the channel store",
       [&] {
         // I1 stays in the analytics store, so the step still meets it and then misses it in the
         // channel store.
         auto all = *stores_.channels->GetAll();
         all.erase("I1");
         stores_.channels->Set(all);
       },
       "channel config not found, skipping rules"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the setup of the case before. The fake is emptied too, so whatever turns up in it
    // comes from this case.
    ResetStores();
    actions_.SetConfigurations({});
    actions_.SetRules({});
    c.setup();
    logger::Capture cap;
    ASSERT_TRUE(Apply({{"Velmora Motion Detection", {}}}));  // I0's rule exists
    EXPECT_TRUE(actions_.Rules().empty());
    EXPECT_TRUE(actions_.Configurations().empty());
    EXPECT_NE(cap.Text().find(c.warning), std::string::npos) << cap.Text();
  }
}

TEST_F(Rules, FailuresAreTypedAndCounted) {
  const fakes::Answer fault{500, "application/soap+xml", "<Envelope/>", {}};
  struct Case {
    std::string name, op, prefix, label;
  };
  const std::vector<Case> cases = {
      {"configuration refused", CameraActions::kAddConfiguration,
       "failed to create start rule 'Velmora Motion Detection' for channel 'cloud-0': error creating action configuration: 500 : ",
       "add_rule_configuration"},
      {"rule refused", CameraActions::kAddRule,
       "failed to create rule config 'Velmora Motion Detection' for channel 'cloud-0': error creating action rule: 500 : ",
       "add_rule"},
  };
  // Both cases fail on cloud-0, whose rule name sorts first, so cloud-1 is not reached.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    actions_.FailWith(c.op, fault);
    const double before = RuleFailures("cloud-0", c.label);
    auto r = Apply();
    ASSERT_FALSE(r);
    // Only the start is compared; what follows the status is left open.
    EXPECT_EQ(r.error().What().substr(0, c.prefix.size()), c.prefix);
    ASSERT_NE(r.error().As<AxisRulesError>(), nullptr);
    EXPECT_EQ(r.error().As<AxisRulesError>()->ErrorType, c.label);
    EXPECT_EQ(RuleFailures("cloud-0", c.label), before + 1);
    EXPECT_TRUE(actions_.Rules().empty()) << "the first failure ends the run";
    // If the first case's refusal stayed in place, the second case would stop at the configuration
    // and not get to the rule request.
    actions_.ClearFailure(c.op);
  }
  // With an empty store the step fails before it sends anything, and the failure is counted under
  // an empty channel.
  stores_.analytics->Set({});
  const double before = RuleFailures("", "get_rules");
  cam_.Log().Clear();
  auto r = Apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "no Axis AOA configurations found in store");
  EXPECT_EQ(RuleFailures("", "get_rules"), before + 1);
  EXPECT_EQ(cam_.Log().Size(), 0u);
}

TEST(RuleBodies, IndentedDeclarationAndNamespaces) {
  const std::string body = actionRuleBody("2", "6", "R", "9");
  // Searching at position 0 only turns rfind into a test for how the body starts.
  ASSERT_EQ(body.rfind("\n    <?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
  pugi::xml_document doc;
  // Parsing begins at the first angle bracket, past the leading newline and indent.
  ASSERT_TRUE(doc.load_string(body.c_str() + body.find('<')));
  auto env = doc.child("Envelope");
  EXPECT_STREQ(env.attribute("xmlns").value(), "http://www.w3.org/2003/05/soap-envelope");
  EXPECT_TRUE(env.child("Header"));
  auto add = env.child("Body").child("AddActionRule");
  EXPECT_STREQ(add.attribute("xmlns").value(), "http://www.axis.com/vapix/ws/action1");
  auto cond = add.child("NewActionRule").child("Conditions").child("Condition");
  EXPECT_STREQ(cond.child("TopicExpression").attribute("xmlns").value(), "http://docs.oasis-open.org/wsn/b-2");
  EXPECT_STREQ(add.child("NewActionRule").child_value("PrimaryAction"), "9");
  const std::string cfg = actionConfigurationBody("N", "h", "p", "m");
  pugi::xml_document d2;
  ASSERT_TRUE(d2.load_string(cfg.c_str() + cfg.find('<')));
  EXPECT_STREQ(d2.child("Envelope").child("Body").child("AddActionConfiguration").attribute("xmlns").value(),
               "http://www.axis.com/vapix/ws/action1");
}

}  // namespace
}  // namespace vexo::motiondetection
