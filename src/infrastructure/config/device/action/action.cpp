/*
 * Builds SOAP texts for a camera's action service, posts them to a single path and turns the
 * answers into maps, ids or errors. Each operation pairs a body builder with a call through Send
 * and hands over a callback that fills one of the operation's locals by reference. That local is
 * returned once the reply's Err has been checked, so a failed request never yields a half-read
 * result. No state is kept between calls; the link between them is the configuration id, which the
 * caller passes on as a new rule's primary action.
 */
#include "src/infrastructure/config/device/action/action.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include <pugixml.hpp>

#include "lib/platform/format/format.h"
#include "lib/platform/strings/strings.h"
#include "src/interface/options/options.h"
#include "lib/platform/xml/xml.h"

namespace vexo::action {

namespace {

constexpr const char* kXMLDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr const char* kSOAPEnv = "http://www.w3.org/2003/05/soap-envelope";
constexpr const char* kActionNS = "http://www.axis.com/vapix/ws/action1";

// The frame of the listing and adding operations around the operation's element.
std::string Frame(const std::string& operation) {
  // The prefixes are declared once on Body, so an operation can write act: or wsnt: without
  // declaring them. The operation goes in unescaped: its builder must escape inserted values
  // itself and end the text with a newline.
  return std::string(kXMLDecl) + "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + kSOAPEnv +
         "\">\n"
         "<SOAP-ENV:Header/>\n"
         "<SOAP-ENV:Body xmlns:act=\"" + kActionNS +
         "\" xmlns:aev=\"http://www.axis.com/vapix/ws/event1\" xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\" "
         "xmlns:tns1=\"http://www.onvif.org/ver10/topics\" xmlns:tnsaxis=\"http://www.axis.com/2009/event/topics\">\n" +
         operation +
         "</SOAP-ENV:Body>\n"
         "</SOAP-ENV:Envelope>\n";
}

// Follows a path of local element names below the node; an empty node when any
// step is missing.
pugi::xml_node Path(pugi::xml_node node, std::initializer_list<std::string_view> names) {
  // The walk stops at the first missing step. An answer whose Body holds no GetActionRulesResponse
  // gives an empty node, and looping over an empty node's children simply runs zero times.
  for (auto n : names) {
    node = xml::Child(node, n);
    if (!node) return {};
  }
  return node;
}

// pugixml returns an empty string for the text of a null node, so a missing element and an empty
// one read the same here.
std::string TextOf(const pugi::xml_node& parent, std::string_view name) { return xml::Child(parent, name).text().get(); }

// Sends one SOAP request; the answer's root element goes to decode (when given).
devicerequester::Reply Send(const Context& ctx, devicerequester::Requester& req, std::string body,
                            std::function<void(const pugi::xml_node&)> decode) {
  devicerequester::Target target;
  if (decode) {
    // The wrapper reports success whatever decode finds, so an unexpected but well-formed answer
    // is no error at this level. An operation that needs a value has to check for it afterwards,
    // as AddActionConfiguration does.
    target = devicerequester::Target::XML([decode](const pugi::xml_node& root) -> errors::Result<void> {
      decode(root);
      return {};
    });
  }
  // The XML goes out under the form content type and is not form-encoded: the body on the wire is
  // the builder's text.
  return req.Request(ctx, "POST", req.URL({"vapix/services"}), interface_options::WWWFormURLEncoded(std::move(body)),
                     target);
}

}  // namespace

// Only the token is lower-cased, so the word searched for has to stay in lower case.
bool ActionConfiguration::IsRecording() const { return strings::ToLower(TemplateToken).find("recording") != std::string::npos; }

bool ActionConfiguration::RecordsToSDCard() const {
  if (!IsRecording()) return false;
  // The parameter's name must match in case, while its value may be SD_DISK or sd_disk. A missing
  // parameter counts as not recording to the card.
  auto it = Parameters.find("storage_id");
  return it != Parameters.end() && strings::ToLower(it->second) == "sd_disk";
}

std::string GetActionConfigurationsBody() { return Frame("<act:GetActionConfigurations/>\n"); }

std::string GetActionRulesBody() { return Frame("<act:GetActionRules/>\n"); }

std::string AddActionConfigurationBody(const std::string& profileName, int64_t cameraNumber) {
  // Escaping runs after formatting, so the separators are escaped together with the profile name:
  // profile P and camera 2 become &amp;streamprofile=P&amp;camera=2 inside the attribute.
  return Frame(
      "<act:AddActionConfiguration>\n"
      "<act:NewActionConfiguration>\n"
      "<act:Name>Record video while the rule is active</act:Name>\n"
      "<act:TemplateToken>com.axis.action.unlimited.recording.storage</act:TemplateToken>\n"
      "<act:Parameters>\n"
      "<act:Parameter Name=\"stream_options\" Value=\"" +
      strings::EscapeXML(Sprintf("&streamprofile=%v&camera=%d", profileName, cameraNumber)) +
      "\"/>\n"
      "<act:Parameter Name=\"pre_duration\" Value=\"3000\"/>\n"
      "<act:Parameter Name=\"post_duration\" Value=\"5000\"/>\n"
      "<act:Parameter Name=\"storage_id\" Value=\"SD_DISK\"/>\n"
      "</act:Parameters>\n"
      "</act:NewActionConfiguration>\n"
      "</act:AddActionConfiguration>\n");
}

std::string AddActionRuleBody(const std::string& name, const std::string& primaryAction) {
  // The quotes inside the message filter are written as entities and become plain quotes once the
  // XML is parsed. primaryAction is the id of a configuration, as returned by
  // AddActionConfiguration.
  return Frame(
      "<act:AddActionRule>\n"
      "<act:NewActionRule>\n"
      "<act:Name>" + strings::EscapeXML(name) +
      "</act:Name>\n"
      "<act:Enabled>true</act:Enabled>\n"
      "<act:Conditions>\n"
      "<act:Condition>\n"
      "<wsnt:TopicExpression Dialect=\"http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete\">"
      "tns1:Device/tnsaxis:Status/SystemReady</wsnt:TopicExpression>\n"
      "<wsnt:MessageContent Dialect=\"http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter\">"
      "boolean(//SimpleItem[@Name=&quot;ready&quot; and @Value=&quot;1&quot;])</wsnt:MessageContent>\n"
      "</act:Condition>\n"
      "</act:Conditions>\n"
      "<act:PrimaryAction>" + strings::EscapeXML(primaryAction) +
      "</act:PrimaryAction>\n"
      "</act:NewActionRule>\n"
      "</act:AddActionRule>\n");
}

std::string RemoveActionRuleBody(const std::string& ruleID) {
  // Frame isn't used here because this request has no prefixes. The inner xmlns switches the
  // default namespace to the action service for RemoveActionRule, and RuleID inherits it.
  return std::string(kXMLDecl) + "<Envelope xmlns=\"" + kSOAPEnv +
         "\">\n"
         "<Header/>\n"
         "<Body>\n"
         "<RemoveActionRule xmlns=\"" + kActionNS +
         "\">\n"
         "<RuleID>" + strings::EscapeXML(ruleID) +
         "</RuleID>\n"
         "</RemoveActionRule>\n"
         "</Body>\n"
         "</Envelope>\n";
}

errors::Result<ActionConfigurations> GetActionConfigurations(const Context& ctx, devicerequester::Requester& req) {
  ActionConfigurations out;
  auto reply = Send(ctx, req, GetActionConfigurationsBody(), [&out](const pugi::xml_node& root) {
    const auto list = Path(root, {"Body", "GetActionConfigurationsResponse", "ActionConfigurations"});
    for (const auto& e : list.children()) {
      // children() can also yield nodes that are not elements, such as comments, and these are
      // skipped along with elements of other names.
      if (e.type() != pugi::node_element || xml::LocalName(e.name()) != "ActionConfiguration") continue;
      ActionConfiguration c;
      c.ConfigurationID = TextOf(e, "ConfigurationID");
      c.Name = TextOf(e, "Name");
      c.TemplateToken = TextOf(e, "TemplateToken");
      for (const auto& p : xml::Child(e, "Parameters").children()) {
        if (p.type() != pugi::node_element || xml::LocalName(p.name()) != "Parameter") continue;
        // Assignment through the index lets the later of two parameters with one name win:
        // storage_id "x" followed by "SD_DISK" leaves "SD_DISK".
        c.Parameters[xml::Attr(p, "Name")] = xml::Attr(p, "Value");
      }
      // std::move is just a cast, so the key is still intact when the index reads it. A repeated
      // id replaces the earlier entry whole, parameters included.
      out[c.ConfigurationID] = std::move(c);
    }
  });
  // %w keeps the cause inside the new error, so callers can still ask it for the HTTP status. An
  // answer without the list passes this check and gives an empty map.
  if (reply.Err) return errors::Fail(Errorf("failed to list action configurations: %w", reply.Err));
  return out;
}

errors::Result<std::string> AddActionConfiguration(const Context& ctx, devicerequester::Requester& req,
                                                   const std::string& profileName, int64_t cameraNumber) {
  // The optional tells an answer without a ConfigurationID element from one that has it; a rule
  // can't be tied to a configuration whose id is unknown.
  std::optional<std::string> id;
  auto reply = Send(ctx, req, AddActionConfigurationBody(profileName, cameraNumber), [&id](const pugi::xml_node& root) {
    const auto node = Path(root, {"Body", "AddActionConfigurationResponse", "ConfigurationID"});
    if (node) id = node.text().get();
  });
  if (reply.Err) return errors::Fail(errors::Error::New(Sprintf("error creating action configuration: %v", reply.Err)));
  if (!id) return errors::Fail(errors::Error::New("error creating action configuration ID not returned"));
  return *id;
}

errors::Result<ActionRules> GetActionRules(const Context& ctx, devicerequester::Requester& req) {
  ActionRules out;
  auto reply = Send(ctx, req, GetActionRulesBody(), [&out](const pugi::xml_node& root) {
    const auto list = Path(root, {"Body", "GetActionRulesResponse", "ActionRules"});
    for (const auto& e : list.children()) {
      if (e.type() != pugi::node_element || xml::LocalName(e.name()) != "ActionRule") continue;
      ActionRule r;
      r.RuleID = TextOf(e, "RuleID");
      r.Name = TextOf(e, "Name");
      // Surrounding blanks and case are ignored, but the word itself is required: " TRUE\n" is
      // enabled, while "1" and an empty text are not.
      r.Enabled = strings::ToLower(strings::TrimSpace(TextOf(e, "Enabled"))) == "true";
      r.PrimaryAction = TextOf(e, "PrimaryAction");
      out[r.Name] = std::move(r);
    }
  });
  if (reply.Err) return errors::Fail(Errorf("failed to list action rules %w", reply.Err));
  return out;
}

errors::Result<std::string> AddActionRule(const Context& ctx, devicerequester::Requester& req, const std::string& name,
                                          const std::string& primaryAction) {
  // A plain string is enough here: without a RuleID in the answer it stays empty, and the call
  // still succeeds.
  std::string id;
  auto reply = Send(ctx, req, AddActionRuleBody(name, primaryAction), [&id](const pugi::xml_node& root) {
    id = Path(root, {"Body", "AddActionRuleResponse", "RuleID"}).text().get();
  });
  if (reply.Err) return errors::Fail(errors::Error::New(Sprintf("error creating rule: %v", reply.Err)));
  return id;
}

errors::Result<void> RemoveActionRule(const Context& ctx, devicerequester::Requester& req, const std::string& ruleID) {
  // The null callback leaves Send's target at its default, so success is judged by the reply's Err
  // alone.
  auto reply = Send(ctx, req, RemoveActionRuleBody(ruleID), nullptr);
  if (reply.Err) return errors::Fail(Errorf("failed to remove action rule ID %s: %w", ruleID, reply.Err));
  return {};
}

}  // namespace vexo::action
