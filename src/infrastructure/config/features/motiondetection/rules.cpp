/*
 * Puts one TCP notification rule on the camera for each channel that is ready for it. A first pass
 * over the analytics store drops channels that lack a channel entry, a device or scenario id or a
 * cloud id, or whose rule name the caller's list already has, and copies the rest into a map. A
 * second pass sends two SOAP requests per entry: the action configuration, then the rule that
 * refers to it by the returned id. The first failure ends the run, and each created or failed rule
 * is counted in the shared metrics.
 */
#include <chrono>

#include <pugixml.hpp>

#include "lib/platform/format/format.h"
#include "lib/platform/strings/strings.h"
#include "src/infrastructure/config/channel/channel.h"
#include "src/infrastructure/config/features/motiondetection/motiondetection.h"
#include "src/interface/options/options.h"
#include "src/logger/logger.h"
#include "src/metrics/metrics.h"
#include "lib/platform/xml/xml.h"

namespace vexo::motiondetection {

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the cause's text as the message and attaches the type, which recordAxisRulesMetric reads
// back as the error_type label.
errors::Error RulesError(std::string type, const errors::Error& cause) {
  return errors::Error::WithPayload(cause.What(), AxisRulesError{std::move(type)}, cause);
}

void recordAxisRulesMetric(const std::string& channel, Clock::time_point start, const errors::Error& err) {
  // An empty err means success. error_type joins the labels only after the attempt was counted, so
  // attempts and successes go without it, while a failure and its duration carry it. An error with
  // no AxisRulesError payload counts as unknown.
  metrics::Labels labels{{"resource_type", "axis_rules"}, {"channel_id", channel}, {"resource_action", "apply"}};
  metrics::Global().RecordAttempt(labels);
  if (!err) {
    metrics::Global().RecordSuccess(labels);
  } else {
    const auto* typed = err.As<AxisRulesError>();
    labels["error_type"] = typed ? typed->ErrorType : "unknown";
    metrics::Global().RecordFailure(labels);
  }
  metrics::Global().ObserveDuration(labels, Clock::now() - start);
}

// Posts the first of the two requests and takes ConfigurationID from the
// AddActionConfigurationResponse in the envelope's body. The callback writes into the local id,
// which is handed out only when Request reports no error.
errors::Result<std::string> addActionConfiguration(const Context& ctx, const std::string& body,
                                                   devicerequester::Requester& req) {
  std::string id;
  auto reply = req.Request(ctx, "POST", req.URL({"vapix", "services"}), interface_options::WWWFormURLEncoded(body),
                           devicerequester::Target::XML([&id](const pugi::xml_node& root) -> errors::Result<void> {
                             if (xml::LocalName(root.name()) != "Envelope") {
                               return errors::Fail(errors::Error::New(Sprintf(
                                   "expected element type <Envelope> but have <%s>", std::string(root.name()))));
                             }
                             id = xml::Child(xml::Child(xml::Child(root, "Body"), "AddActionConfigurationResponse"), "ConfigurationID")
                                      .text()
                                      .get();
                             return {};
                           }));
  if (reply.Err) return errors::Fail(Errorf("error creating action configuration: %v", reply.Err));
  return id;
}

// Posts the second request. configurationID has to be the id that addActionConfiguration returned
// for the same rule. No reader is given for the answer, so success is judged by reply.Err alone.
errors::Result<void> addActionRule(const Context& ctx, const std::string& deviceID, const std::string& scenarioID,
                                   const std::string& ruleName, const std::string& configurationID,
                                   devicerequester::Requester& req) {
  auto reply = req.Request(ctx, "POST", req.URL({"vapix", "services"}),
                           interface_options::WWWFormURLEncoded(actionRuleBody(deviceID, scenarioID, ruleName, configurationID)),
                           devicerequester::Target{});
  if (reply.Err) return errors::Fail(Errorf("error creating action rule: %v", reply.Err));
  return {};
}

// Holds what the two requests need for one rule, copied out so that the sending loop no longer
// reads the stores.
struct ruleActionCfg {
  std::string ruleName, deviceID, scenarioID, dmsChannelID, host, port;
};

}  // namespace

// The values land in element text and in quoted attributes, so each goes through EscapeXML; a raw
// quote in port, for example, would end its attribute early.
std::string actionConfigurationBody(const std::string& ruleName, const std::string& host, const std::string& port,
                                    const std::string& message) {
  return "\n    <?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "    <Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\">\n"
         "      <Header/>\n"
         "      <Body>\n"
         "        <AddActionConfiguration xmlns=\"http://www.axis.com/vapix/ws/action1\">\n"
         "          <NewActionConfiguration>\n"
         "            <Name>" + strings::EscapeXML(ruleName) + "</Name>\n"
         "            <TemplateToken>com.axis.action.unlimited.notification.tcp</TemplateToken>\n"
         "            <Parameters>\n"
         "              <Parameter Name=\"host\" Value=\"" + strings::EscapeXML(host) + "\"/>\n"
         "              <Parameter Name=\"port\" Value=\"" + strings::EscapeXML(port) + "\"/>\n"
         "              <Parameter Name=\"qos\" Value=\"0\"/>\n"
         "              <Parameter Name=\"message\" Value=\"" + strings::EscapeXML(message) + "\"/>\n"
         "              <Parameter Name=\"period\" Value=\"1\"/>\n"
         "            </Parameters>\n"
         "          </NewActionConfiguration>\n"
         "        </AddActionConfiguration>\n"
         "      </Body>\n"
         "    </Envelope>\n";
}

// The condition joins both ids into one topic: device 2 and scenario 6 give Device2Scenario6. The
// filter's quotes are written as entities and become plain quotes again when the XML is parsed.
// PrimaryAction ties the rule to its notification.
std::string actionRuleBody(const std::string& deviceID, const std::string& scenarioID, const std::string& ruleName,
                           const std::string& configurationID) {
  return "\n    <?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "    <Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\">\n"
         "      <Header/>\n"
         "      <Body xmlns:act=\"http://www.axis.com/vapix/ws/action1\" xmlns:aev=\"http://www.axis.com/vapix/ws/event1\"\n"
         "            xmlns:tns1=\"http://www.onvif.org/ver10/topics\" xmlns:tnsaxis=\"http://www.axis.com/2009/event/topics\">\n"
         "        <AddActionRule xmlns=\"http://www.axis.com/vapix/ws/action1\">\n"
         "          <NewActionRule>\n"
         "            <Name>" + strings::EscapeXML(ruleName) + "</Name>\n"
         "            <Enabled>true</Enabled>\n"
         "            <Conditions>\n"
         "              <Condition>\n"
         "                <TopicExpression Dialect=\"http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete\"\n"
         "                                 xmlns=\"http://docs.oasis-open.org/wsn/b-2\">"
         "tnsaxis:CameraApplicationPlatform/ObjectAnalytics/Device" + strings::EscapeXML(deviceID) + "Scenario" + strings::EscapeXML(scenarioID) +
         "</TopicExpression>\n"
         "                <MessageContent Dialect=\"http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter\"\n"
         "                                xmlns=\"http://docs.oasis-open.org/wsn/b-2\">"
         "boolean(//SimpleItem[@Name=&quot;active&quot;\n\t\t\t\tand @Value=&quot;1&quot;])</MessageContent>\n"
         "              </Condition>\n"
         "            </Conditions>\n"
         "            <PrimaryAction>" + strings::EscapeXML(configurationID) + "</PrimaryAction>\n"
         "          </NewActionRule>\n"
         "        </AddActionRule>\n"
         "      </Body>\n"
         "    </Envelope>\n";
}

errors::Result<void> applyMotionDetectionRules(const Context& ctx, devicerequester::Requester& req,
                                               const cameraconfig::ActionRules& rules, const channel::Stores& stores,
                                               const NotificationTarget& target) {
  const auto configs = stores.analytics->GetAll();
  // An empty store is an error here, not a run with nothing to do. No channel is involved yet, so
  // the metric gets an empty channel label and a start of now, which makes the duration close to
  // zero.
  if (!configs || configs->empty()) {
    auto err = RulesError("get_rules", errors::Error::New("no Axis AOA configurations found in store"));
    recordAxisRulesMetric("", Clock::now(), err);
    return errors::Fail(err);
  }
  // Keyed by rule name, so the requests go out in name order: Velmora Motion Detection before
  // Velmora Motion Detection-2.
  std::map<std::string, ruleActionCfg> toCreate;
  for (const auto& [id, cfg] : *configs) {
    auto [ch, found] = stores.channels->Get(id);
    if (!found) {
      logger::Warn("channel config not found, skipping rules", {logging::String("internal_camera_id", id)});
      continue;
    }
    const logging::Fields fields{logging::String("internal_camera_id", id), logging::String("dms_channel_id", ch.ID),
                                 logging::String("device_id", cfg.DeviceID),
                                 logging::String("scenario_id", cfg.MotionScenarioID),
                                 logging::String("rule_name", cfg.AxisRuleName)};
    // applyAxisObjectAnalyticsScenarios writes both ids into the store, so it has to run before
    // this step. Without them the topic would point at no scenario.
    if (cfg.DeviceID.empty() || cfg.MotionScenarioID.empty()) {
      logger::Warn("channel has empty device or scenario ID, skipping rules", fields);
      continue;
    }
    // Only the name is compared, so a rule already on the camera keeps the target and message it
    // was made with.
    if (rules.count(cfg.AxisRuleName)) {
      logger::Debug("rule already exists", fields);
      continue;
    }
    // The notification's message is the cloud channel id; a rule made without
    // one would notify nobody and never be repaired (it exists by name).
    if (ch.ID.empty()) {
      logger::Warn("channel has no cloud channel id yet, skipping rules", fields);
      continue;
    }
    toCreate[cfg.AxisRuleName] = {cfg.AxisRuleName, cfg.DeviceID, cfg.MotionScenarioID, ch.ID, target.Host, target.Port};
  }
  for (const auto& [name, r] : toCreate) {
    const auto start = Clock::now();
    // The configuration has to exist first because the rule refers to it by id. The time measured
    // for a rule covers both requests.
    auto cfgID = addActionConfiguration(ctx, actionConfigurationBody(r.ruleName, r.host, r.port, r.dmsChannelID), req);
    if (!cfgID) {
      auto err = RulesError("add_rule_configuration",
                       Errorf("failed to create start rule '%s' for channel '%s': %w", r.ruleName, r.dmsChannelID, cfgID.error()));
      recordAxisRulesMetric(r.dmsChannelID, start, err);
      // Entries after this one are not tried, and rules made earlier in the loop stay on the
      // camera. A later run that is given the camera's current rule list skips those by name.
      return errors::Fail(err);
    }
    if (auto added = addActionRule(ctx, r.deviceID, r.scenarioID, r.ruleName, *cfgID, req); !added) {
      auto err = RulesError("add_rule",
                       Errorf("failed to create rule config '%s' for channel '%s': %w", r.ruleName, r.dmsChannelID, added.error()));
      recordAxisRulesMetric(r.dmsChannelID, start, err);
      return errors::Fail(err);
    }
    // Success is counted once per rule, after both requests went through.
    recordAxisRulesMetric(r.dmsChannelID, start, {});
    logger::Debug("rule config created", {logging::String("name", r.ruleName), logging::String("channel_id", r.dmsChannelID)});
  }
  return {};
}

}  // namespace vexo::motiondetection
