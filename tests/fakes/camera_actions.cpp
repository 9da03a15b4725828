/*
 * Plays a camera's action service over SOAP: one POST route parses the envelope, works on
 * configurations and rules kept in memory, and answers with XML or a fault. Tests seed and read
 * those lists, script failures and hold answers back. The lists, failures and operation log share
 * mu_, while holds have a mutex of their own, so a held answer does not block work on the lists.
 * An added rule must name a configuration already stored.
 */
#include "tests/fakes/camera_actions.h"

#include <algorithm>
#include <string_view>

#include <pugixml.hpp>

#include "lib/platform/xml/xml.h"
#include "tests/fakes/encoding.h"

namespace vexo::fakes {

namespace {

constexpr const char* kSoapType = "application/soap+xml; charset=utf-8";

using xml::Child;

// Skips the XML declaration, white space text and comments, which pugixml may list as children
// too. Without an element the result is a null node, whose name is empty.
pugi::xml_node FirstElement(const pugi::xml_node& parent) {
  for (const auto& c : parent.children()) {
    if (c.type() == pugi::node_element) return c;
  }
  return {};
}

std::string Text(const pugi::xml_node& parent, std::string_view name) { return Child(parent, name).text().get(); }

Answer Soap(const std::string& inner, int status = 200) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:aa=\"http://www.axis.com/vapix/ws/action1\"><SOAP-ENV:Body>" +
      inner + "</SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
  return Answer{status, kSoapType, std::move(body), {}};
}

Answer Fault(const std::string& reason) {
  return Soap("<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value></SOAP-ENV:Code>"
              "<SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">" +
                  XMLEscape(reason) + "</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault>",
              500);
}

}  // namespace

// With duplicate names the first one wins; nullopt tells an absent parameter from one whose value
// is empty.
std::optional<std::string> CameraActions::Configuration::Parameter(const std::string& name) const {
  for (const auto& [k, v] : parameters) {
    if (k == name) return v;
  }
  return std::nullopt;
}

CameraActions::CameraActions(CameraDouble& camera) {
  camera.On("POST", "vapix/services", [this, holds = holds_](http::ResponseWriter& w, http::Request& req) {
    std::string op;
    Answer a = Serve(req.body, &op);
    // Waits after Serve has returned and let go of mu_, so a change already shows in
    // Configurations() and Rules() while its answer is held.
    holds->Await(op);
    WriteAnswer(w, a);
  });
}

void CameraActions::SetConfigurations(std::vector<Configuration> configurations) {
  std::lock_guard lk(mu_);
  configurations_ = std::move(configurations);
}

std::vector<CameraActions::Configuration> CameraActions::Configurations() const {
  std::lock_guard lk(mu_);
  return configurations_;
}

void CameraActions::SetRules(std::vector<Rule> rules) {
  std::lock_guard lk(mu_);
  rules_ = std::move(rules);
}

std::vector<CameraActions::Rule> CameraActions::Rules() const {
  std::lock_guard lk(mu_);
  return rules_;
}

void CameraActions::FailWith(const std::string& op, Answer answer, int pass) {
  std::lock_guard lk(mu_);
  failures_[op] = Failure{std::move(answer), pass};
}

void CameraActions::ClearFailure(const std::string& op) {
  std::lock_guard lk(mu_);
  failures_.erase(op);
}

void CameraActions::OmitNewIDs(bool omit) {
  std::lock_guard lk(mu_);
  omitIDs_ = omit;
}

// Numbers every hold, so that Await can tell a new hold from the one it began waiting on: Hold
// gives 1, Release and a second Hold give 2, and an answer waiting on 1 goes out even if it wakes
// after the second Hold.
void CameraActions::Hold(const std::string& op) {
  std::lock_guard lk(holds_->mu);
  holds_->holding[op] = ++holds_->holds;
}

void CameraActions::Release(const std::string& op) {
  {
    std::lock_guard lk(holds_->mu);
    holds_->holding.erase(op);
  }
  holds_->cv.notify_all();
}

// Release does not reset the count: after one answer was held and let go, waiting for the next one
// takes n = 2. Returns false when the limit passes first.
bool CameraActions::WaitHeld(const std::string& op, int n, std::chrono::milliseconds limit) {
  std::unique_lock lk(holds_->mu);
  return holds_->cv.wait_for(lk, limit, [&] { return holds_->held[op] >= n; });
}

void CameraActions::Holds::Await(const std::string& op) {
  std::unique_lock lk(mu);
  auto h = holding.find(op);
  if (h == holding.end()) return;
  const uint64_t hold = h->second;
  // Counted before the wait; the notify is for WaitHeld, which sleeps on the same condition
  // variable.
  ++held[op];
  cv.notify_all();
  cv.wait_for(lk, std::chrono::minutes(1), [&] {
    auto now = holding.find(op);
    return now == holding.end() || now->second != hold;
  });
}

std::vector<std::string> CameraActions::Operations() const {
  std::lock_guard lk(mu_);
  return ops_;
}

// Bodies that are not XML or have no Envelope get their fault before anything is logged, and leave
// *opName untouched.
Answer CameraActions::Serve(const std::string& body, std::string* opName) {
  // The declaration must come first in a document; callers that indent the
  // body before it are still understood, as the camera does.
  const auto start = body.find_first_not_of(" \t\r\n");
  pugi::xml_document doc;
  // The npos test comes first, so an empty or blank body never reaches the pointer arithmetic.
  // parse_declaration keeps the declaration as a node, which FirstElement then passes over.
  if (start == std::string::npos ||
      !doc.load_buffer(body.data() + start, body.size() - start, pugi::parse_default | pugi::parse_declaration)) {
    return Fault("not well-formed XML");
  }
  const pugi::xml_node envelope = FirstElement(doc);
  if (xml::LocalName(envelope.name()) != "Envelope") return Fault("no Envelope");
  const pugi::xml_node op = FirstElement(Child(envelope, "Body"));
  const std::string name(xml::LocalName(op.name()));
  *opName = name;

  // Held to the end, so that looking up, numbering and changing the lists is one step when
  // requests arrive together.
  std::lock_guard lk(mu_);
  std::string label = name;
  if (name == kAddConfiguration) label += " " + Text(Child(op, "NewActionConfiguration"), "Name");
  if (name == kAddRule) label += " " + Text(Child(op, "NewActionRule"), "Name");
  if (name == kRemoveRule) label += " " + Text(op, "RuleID");
  ops_.push_back(label);
  // Failures go by the plain operation name, not the label. With pass = 2, two requests go on to
  // the code below while the count drops to 1 and 0, and the third gets the scripted answer.
  if (auto f = failures_.find(name); f != failures_.end()) {
    if (f->second.pass <= 0) return f->second.answer;
    f->second.pass--;
  }

  if (name == kGetConfigurations) {
    std::string out = "<aa:GetActionConfigurationsResponse><aa:ActionConfigurations>";
    for (const auto& c : configurations_) {
      out += "<aa:ActionConfiguration><aa:ConfigurationID>" + XMLEscape(c.id) + "</aa:ConfigurationID><aa:Name>" +
             XMLEscape(c.name) + "</aa:Name><aa:TemplateToken>" + XMLEscape(c.templateToken) +
             "</aa:TemplateToken><aa:Parameters>";
      for (const auto& [k, v] : c.parameters) {
        out += "<aa:Parameter Name=\"" + XMLEscape(k) + "\" Value=\"" + XMLEscape(v) + "\"/>";
      }
      out += "</aa:Parameters></aa:ActionConfiguration>";
    }
    return Soap(out + "</aa:ActionConfigurations></aa:GetActionConfigurationsResponse>");
  }
  if (name == kGetRules) {
    std::string out = "<aa:GetActionRulesResponse><aa:ActionRules>";
    for (const auto& r : rules_) {
      out += "<aa:ActionRule><aa:RuleID>" + XMLEscape(r.id) + "</aa:RuleID><aa:Name>" + XMLEscape(r.name) +
             "</aa:Name><aa:Enabled>" + XMLEscape(r.enabled) + "</aa:Enabled><aa:PrimaryAction>" +
             XMLEscape(r.primaryAction) + "</aa:PrimaryAction></aa:ActionRule>";
    }
    return Soap(out + "</aa:ActionRules></aa:GetActionRulesResponse>");
  }
  if (name == kAddConfiguration) {
    const pugi::xml_node n = Child(op, "NewActionConfiguration");
    // Configurations and rules draw from one counter: a first configuration gets 1 and a rule
    // after it 2. The number is used up even when the checks below refuse the request.
    Configuration c{std::to_string(nextID_++), Text(n, "Name"), Text(n, "TemplateToken"), {}};
    if (c.templateToken.empty()) return Fault("missing TemplateToken");
    for (const auto& p : Child(n, "Parameters").children()) {
      if (p.type() != pugi::node_element || xml::LocalName(p.name()) != "Parameter") continue;
      c.parameters.emplace_back(p.attribute("Name").as_string(), p.attribute("Value").as_string());
    }
    configurations_.push_back(c);
    if (omitIDs_) return Soap("<aa:AddActionConfigurationResponse/>");
    return Soap("<aa:AddActionConfigurationResponse><aa:ConfigurationID>" + c.id +
                "</aa:ConfigurationID></aa:AddActionConfigurationResponse>");
  }
  if (name == kAddRule) {
    const pugi::xml_node n = Child(op, "NewActionRule");
    const pugi::xml_node cond = Child(Child(n, "Conditions"), "Condition");
    // An empty Enabled is stored empty: the default true in Rule applies only where the member is
    // left out of the initializer.
    Rule r{std::to_string(nextID_++), Text(n, "Name"), Text(n, "Enabled"), Text(n, "PrimaryAction"),
           Text(cond, "TopicExpression"), Text(cond, "MessageContent")};
    const bool known = std::any_of(configurations_.begin(), configurations_.end(),
                                   [&](const Configuration& c) { return c.id == r.primaryAction; });
    if (!known) return Fault("unknown PrimaryAction");
    rules_.push_back(r);
    if (omitIDs_) return Soap("<aa:AddActionRuleResponse/>");
    return Soap("<aa:AddActionRuleResponse><aa:RuleID>" + r.id + "</aa:RuleID></aa:AddActionRuleResponse>");
  }
  if (name == kRemoveRule) {
    const std::string id = Text(op, "RuleID");
    // A faulted removal changes nothing; a successful one leaves the rule's configuration in
    // place.
    auto it = std::find_if(rules_.begin(), rules_.end(), [&](const Rule& r) { return r.id == id; });
    if (it == rules_.end()) return Fault("no such rule");
    rules_.erase(it);
    return Soap("<aa:RemoveActionRuleResponse/>");
  }
  return Fault("unknown operation " + name);
}

}  // namespace vexo::fakes
