/*
 * Checks the action client at three levels: the predicates of a configuration, the request texts
 * on their own, and whole calls against the rig's fake camera. The fake is loaded through
 * actions_, called through the requester req_, and then asked what it stored or logged. That way a
 * test sees both what the client returned and what reached the camera. The failure test swaps in
 * prepared answers one operation at a time and compares the beginnings of the error texts.
 */
#include "src/infrastructure/config/device/action/action.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "tests/support/rigs/camera_rig.h"

namespace vexo::action {
namespace {

using Rig = rigs::CameraRig;
using fakes::CameraActions;

// The cases vary one condition at a time. The last has the right storage_id but a notification
// token, which shows that the parameter alone is not enough; the fourth has the token in capitals
// and another storage, so it records, but not to the card.
TEST(ActionConfiguration, RecordsToSDCard) {
  struct Case {
    std::string token;
    std::map<std::string, std::string> params;
    bool recording, sd;
  } cases[] = {
      {"com.axis.action.unlimited.recording.storage", {{"storage_id", "sd_disk"}}, true, true},
      {"com.axis.action.unlimited.recording.storage", {{"storage_id", "SD_DISK"}}, true, true},
      {"com.axis.action.unlimited.recording.storage", {}, true, false},
      {"com.axis.action.fixed.RECORDING.storage", {{"storage_id", "NetworkShare"}}, true, false},
      {"com.axis.action.unlimited.notification.tcp", {{"storage_id", "SD_DISK"}}, false, false},
  };
  for (const auto& c : cases) {
    // The initialiser follows the order of the struct's members: name, id, template token,
    // parameters. Reordering them would silently swap strings.
    ActionConfiguration a{"n", "1", c.token, c.params};
    EXPECT_EQ(a.IsRecording(), c.recording) << c.token;
    EXPECT_EQ(a.RecordsToSDCard(), c.sd) << c.token;
  }
}

// The recording configuration's body, whole: the frame, the namespaces, the
// parameters in order, and the stream options with their ampersands as entities.
TEST(Bodies, AddActionConfigurationIsSentAsWritten) {
  // The comparison is on raw text because parsing would turn the entities back into ampersands and
  // hide whether they were sent. Any change in whitespace or parameter order fails here too.
  EXPECT_EQ(AddActionConfigurationBody("DefaultProfile-2", 2),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\">\n"
            "<SOAP-ENV:Header/>\n"
            "<SOAP-ENV:Body xmlns:act=\"http://www.axis.com/vapix/ws/action1\" "
            "xmlns:aev=\"http://www.axis.com/vapix/ws/event1\" xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\" "
            "xmlns:tns1=\"http://www.onvif.org/ver10/topics\" xmlns:tnsaxis=\"http://www.axis.com/2009/event/topics\">\n"
            "<act:AddActionConfiguration>\n"
            "<act:NewActionConfiguration>\n"
            "<act:Name>Record video while the rule is active</act:Name>\n"
            "<act:TemplateToken>com.axis.action.unlimited.recording.storage</act:TemplateToken>\n"
            "<act:Parameters>\n"
            "<act:Parameter Name=\"stream_options\" Value=\"&amp;streamprofile=DefaultProfile-2&amp;camera=2\"/>\n"
            "<act:Parameter Name=\"pre_duration\" Value=\"3000\"/>\n"
            "<act:Parameter Name=\"post_duration\" Value=\"5000\"/>\n"
            "<act:Parameter Name=\"storage_id\" Value=\"SD_DISK\"/>\n"
            "</act:Parameters>\n"
            "</act:NewActionConfiguration>\n"
            "</act:AddActionConfiguration>\n"
            "</SOAP-ENV:Body>\n"
            "</SOAP-ENV:Envelope>\n");
}

// The other bodies, read back as XML: element names with their namespaces.
TEST(Bodies, RuleAndListBodiesHaveTheirElements) {
  // gtest's ASSERT macros return from the enclosing function, so the lambda must return void, and
  // a failure inside it leaves the lambda and not the test.
  auto parse = [](const std::string& body, pugi::xml_document& doc) {
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    ASSERT_EQ(body.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
    ASSERT_TRUE(doc.load_string(body.c_str()));
  };
  {
    pugi::xml_document doc;
    parse(AddActionRuleBody("VELMORA-RECORD-always", "7"), doc);
    // pugixml doesn't resolve namespaces, so elements are looked up by prefix and name exactly as
    // written in the body.
    auto body = doc.child("SOAP-ENV:Envelope").child("SOAP-ENV:Body");
    // A lookup that fails yields a null node, and looking further below it gives null again, so a
    // wrong structure shows up as a failed expectation and not as a crash.
    ASSERT_TRUE(body);
    EXPECT_TRUE(doc.child("SOAP-ENV:Envelope").child("SOAP-ENV:Header"));
    EXPECT_STREQ(body.attribute("xmlns:act").value(), "http://www.axis.com/vapix/ws/action1");
    auto rule = body.child("act:AddActionRule").child("act:NewActionRule");
    EXPECT_STREQ(rule.child_value("act:Name"), "VELMORA-RECORD-always");
    EXPECT_STREQ(rule.child_value("act:Enabled"), "true");
    EXPECT_STREQ(rule.child_value("act:PrimaryAction"), "7");
    auto cond = rule.child("act:Conditions").child("act:Condition");
    EXPECT_STREQ(cond.child_value("wsnt:TopicExpression"), "tns1:Device/tnsaxis:Status/SystemReady");
    EXPECT_STREQ(cond.child("wsnt:TopicExpression").attribute("Dialect").value(),
                 "http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete");
    // The parser has decoded the &quot; entities, so the expected filter has plain quotes.
    EXPECT_STREQ(cond.child_value("wsnt:MessageContent"), "boolean(//SimpleItem[@Name=\"ready\" and @Value=\"1\"])");
    EXPECT_STREQ(cond.child("wsnt:MessageContent").attribute("Dialect").value(),
                 "http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter");
    // Name, Enabled, Conditions, PrimaryAction in this order.
    std::vector<std::string> order;
    for (auto c : rule.children()) order.push_back(c.name());
    EXPECT_EQ(order, (std::vector<std::string>{"act:Name", "act:Enabled", "act:Conditions", "act:PrimaryAction"}));
  }
  {
    pugi::xml_document doc;
    parse(RemoveActionRuleBody("12"), doc);
    // This request uses default namespaces, so its elements are found without a prefix.
    auto env = doc.child("Envelope");
    EXPECT_STREQ(env.attribute("xmlns").value(), "http://www.w3.org/2003/05/soap-envelope");
    EXPECT_TRUE(env.child("Header"));
    auto remove = env.child("Body").child("RemoveActionRule");
    EXPECT_STREQ(remove.attribute("xmlns").value(), "http://www.axis.com/vapix/ws/action1");
    EXPECT_STREQ(remove.child_value("RuleID"), "12");
  }
  for (const auto& [body, op] : {std::pair{GetActionRulesBody(), "act:GetActionRules"},
                                 std::pair{GetActionConfigurationsBody(), "act:GetActionConfigurations"}}) {
    pugi::xml_document doc;
    parse(body, doc);
    auto el = doc.child("SOAP-ENV:Envelope").child("SOAP-ENV:Body").child(op);
    ASSERT_TRUE(el) << op;
    // A listing request carries no arguments, hence its operation element has to be empty.
    EXPECT_FALSE(el.first_child()) << op;
  }
}

// Names and ids with XML's special characters reach the camera as they are,
// without changing the request's structure.
TEST_F(Rig, InsertedValuesAreEscaped) {
  // The string holds all five characters that XML escapes: the angle brackets, the ampersand and
  // both quotes.
  const std::string odd = "Rule <b>&\"x\"'";
  auto cfg = AddActionConfiguration(Context::Background(), *req_, odd, 1);
  ASSERT_TRUE(cfg) << cfg.error().What();
  auto rule = AddActionRule(Context::Background(), *req_, odd, *cfg);
  ASSERT_TRUE(rule) << rule.error().What();
  auto configs = actions_.Configurations();
  ASSERT_EQ(configs.size(), 1u);
  // The fake reads the value back out of the XML, so the separators are plain ampersands again and
  // the odd name sits between them unchanged.
  EXPECT_EQ(configs[0].Parameter("stream_options"), "&streamprofile=" + odd + "&camera=1");
  auto rules = actions_.Rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].name, odd);
  EXPECT_EQ(rules[0].primaryAction, *cfg);
  // Unescaped, this id would close its own element early. The removal is expected to fail, and the
  // logged operation shows that the id still arrived as text.
  auto removed = RemoveActionRule(Context::Background(), *req_, "</RuleID>");
  ASSERT_FALSE(removed);
  EXPECT_EQ(actions_.Operations().back(), "RemoveActionRule </RuleID>");
}

TEST_F(Rig, ListsAddAndRemoveAgainstTheService) {
  // Two of the three entries share the id "1", so two remain after reading. The later one replaces
  // the earlier whole, which is why the name "Record again" and its own storage_id are what the
  // checks below see.
  actions_.SetConfigurations({
      {"1", "Record", "com.axis.action.unlimited.recording.storage", {{"storage_id", "x"}, {"storage_id", "SD_DISK"}}},
      {"2", "Notify", "com.axis.action.unlimited.notification.tcp", {{"host", "0.0.0.0"}}},
      {"1", "Record again", "com.axis.action.unlimited.recording.storage", {{"storage_id", "SD_DISK"}}},
  });
  // Rule A comes twice, so four entries give three rules. The other Enabled values, "1" and the
  // empty text, check that neither counts as enabled.
  actions_.SetRules({{"5", "A", " TRUE\n", "1"}, {"6", "B", "1", "2"}, {"7", "A", "false", "2"}, {"8", "C", "", "1"}});
  const Context ctx = Context::Background();

  auto configs = GetActionConfigurations(ctx, *req_);
  ASSERT_TRUE(configs) << configs.error().What();
  ASSERT_EQ(configs->size(), 2u);
  EXPECT_EQ(configs->at("1").Name, "Record again");
  EXPECT_TRUE(configs->at("1").RecordsToSDCard());
  EXPECT_EQ(configs->at("2").Parameters, (std::map<std::string, std::string>{{"host", "0.0.0.0"}}));

  auto rules = GetActionRules(ctx, *req_);
  ASSERT_TRUE(rules) << rules.error().What();
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ(rules->at("A"), (ActionRule{"A", "7", "2", false}));  // the last of one name
  EXPECT_FALSE(rules->at("B").Enabled);
  EXPECT_FALSE(rules->at("C").Enabled);
  // In the first list the later rule A hid this one, so it is listed again alone to see its
  // Enabled text read as true.
  actions_.SetRules({{"5", "A", " TRUE\n", "1"}});
  EXPECT_TRUE(GetActionRules(ctx, *req_)->at("A").Enabled);

  auto id = AddActionConfiguration(ctx, *req_, "DefaultProfile", 1);
  ASSERT_TRUE(id) << id.error().What();
  auto rule = AddActionRule(ctx, *req_, "VELMORA-RECORD-always", *id);
  ASSERT_TRUE(rule) << rule.error().What();
  EXPECT_FALSE(rule->empty());
  ASSERT_TRUE(RemoveActionRule(ctx, *req_, *rule));
  // The service held one rule before the addition, so one must be left once the new rule is
  // removed again.
  EXPECT_EQ(actions_.Rules().size(), 1u);

  // Each call is one POST of the SOAP text as a form body.
  auto log = cam_.Log().Find("POST", "/vapix/services");
  std::vector<std::string> bodies;
  for (const auto& r : log) {
    // An attempt answered with 401 belongs to the login exchange and would otherwise spoil the
    // count of calls below.
    if (r.status == 401) continue;
    EXPECT_EQ(r.header.Get("Content-Type"), "application/x-www-form-urlencoded");
    bodies.push_back(r.body);
  }
  // The six are one configuration listing, two rule listings, then the configuration, the rule and
  // the removal at indexes 3, 4 and 5.
  ASSERT_EQ(bodies.size(), 6u);
  EXPECT_EQ(bodies[3], AddActionConfigurationBody("DefaultProfile", 1));
  EXPECT_EQ(bodies[4], AddActionRuleBody("VELMORA-RECORD-always", *id));
  EXPECT_EQ(bodies[5], RemoveActionRuleBody(*rule));
}

TEST_F(Rig, FailuresCarryTheOperationsText) {
  struct Case {
    std::string name, op;
    fakes::Answer answer;
    std::function<errors::Error()> call;
    std::string error;
  };
  const Context ctx = Context::Background();
  const fakes::Answer fault{500, "application/soap+xml", "<Envelope><Body><Fault/></Body></Envelope>", {}};
  // The status is 200 but the elements are never closed, so the failure has to come from decoding
  // and not from the HTTP status.
  const fakes::Answer garbage{200, "application/soap+xml", "<Envelope><Body>", {}};
  // The calls are stored as lambdas and not run here, since the loop must set the prepared answer
  // first.
  const std::vector<Case> cases = {
      {"list configurations 500", CameraActions::kGetConfigurations, fault,
       [&] { return ErrOf(GetActionConfigurations(ctx, *req_)); },
       "failed to list action configurations: 500 : <Envelope>"},
      {"list rules garbage", CameraActions::kGetRules, garbage, [&] { return ErrOf(GetActionRules(ctx, *req_)); },
       "failed to list action rules decoding xml response payload failed: "},
      {"add configuration 500", CameraActions::kAddConfiguration, fault,
       [&] { return ErrOf(AddActionConfiguration(ctx, *req_, "P", 1)); },
       "error creating action configuration: 500 : <Envelope>"},
      {"add rule 500", CameraActions::kAddRule, fault, [&] { return ErrOf(AddActionRule(ctx, *req_, "R", "1")); },
       "error creating rule: 500 : <Envelope>"},
      {"remove 500", CameraActions::kRemoveRule, fault, [&] { return ErrOf(RemoveActionRule(ctx, *req_, "9")); },
       "failed to remove action rule ID 9: 500 : <Envelope>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    actions_.FailWith(c.op, c.answer);
    errors::Error err = c.call();
    ASSERT_TRUE(err);
    // Only as many characters as the case lists are compared; the rest of the text, such as the
    // remaining body or the parser's message, is left open.
    EXPECT_EQ(err.What().substr(0, c.error.size()), c.error);
    // Clearing the failure keeps one case from affecting the next.
    actions_.ClearFailure(c.op);
  }
  // None of the failed additions may have left anything behind in the service.
  EXPECT_TRUE(actions_.Configurations().empty());
  EXPECT_TRUE(actions_.Rules().empty());

  // The listing errors keep the camera's HTTP error as their cause.
  actions_.FailWith(CameraActions::kGetRules, fault);
  // This works because the listing wraps its cause with %w; a text-only copy of the cause could
  // not give the status back.
  EXPECT_EQ(ErrOf(GetActionRules(ctx, *req_)).HttpStatus(), 500);
  actions_.ClearFailure(CameraActions::kGetRules);

  // A new configuration must come with its id; a new rule may come without.
  actions_.OmitNewIDs(true);
  auto cfg = AddActionConfiguration(ctx, *req_, "P", 1);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().What(), "error creating action configuration ID not returned");
  auto rule = AddActionRule(ctx, *req_, "R", "1");
  ASSERT_TRUE(rule) << rule.error().What();
  EXPECT_EQ(*rule, "");

  // Wrong credentials: the requester's 401 inside the operation's text.
  auto wrong = rigs::CameraRequester(cam_.URL(), {.user = rigs::kRigUser, .password = rigs::kRigPassword});
  // The user is set anew after the requester was made, so the credentials it holds no longer fit
  // when the listing is sent.
  cam_.AddDigestUser("root", "changed");
  auto listed = GetActionRules(ctx, *wrong);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().What().rfind("failed to list action rules 401 ", 0), 0u) << listed.error().What();
}

}  // namespace
}  // namespace vexo::action
