#include "src/infrastructure/config/features/analyticsmetadata/analyticsmetadata.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "lib/platform/format/format.h"
#include "lib/platform/logging/json_field.h"
#include "src/interface/options/options.h"
#include "src/logger/logger.h"

namespace vexo::analyticsmetadata {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Only the device checker's task calls in, one call at a time; atomic so that a
// test or a later caller on another task reads it safely.
std::atomic<bool> sceneDescriptionDone{false};

enum class analyticsAction { noop = 0, enable = 1 };

struct enablePlan {
  analyticsAction action = analyticsAction::noop;
  std::string producer;
  std::vector<int64_t> channels;
  ordered_json producers = ordered_json::array();  // entries to send; empty for noop
};

// A failure of the API: the requester's error, or the answer's error object.
errors::Result<json> Call(const Context& ctx, devicerequester::Requester& req, const ordered_json& body,
                          const std::string& method) {
  json answer;
  auto reply = req.Request(ctx, "POST", req.URL({"axis-cgi/analyticsmetadataconfig.cgi"}), interface_options::JSON(body),
                           devicerequester::Target::JSON(&answer));
  if (reply.Err) return errors::Fail(errors::Error::New(Sprintf("failed to send %s request: %v", method, reply.Err)));
  if (answer.is_object()) {
    if (auto err = answer.find("error"); err != answer.end() && err->is_object()) {
      const int64_t code = err->value("code", json(0)).is_number_integer() ? err->value("code", int64_t{0}) : 0;
      if (code != 0) {
        std::string message = err->contains("message") && (*err)["message"].is_string() ? (*err)["message"].get<std::string>() : "";
        return errors::Fail(errors::Error::New(Sprintf("%s returned error code %d: %s", method, code, message)));
      }
    }
  }
  return answer;
}

errors::Result<enablePlan> Plan(const json& answer) {
  const json* producers = nullptr;
  if (answer.is_object()) {
    if (auto data = answer.find("data"); data != answer.end() && data->is_object()) {
      if (auto p = data->find("producers"); p != data->end() && p->is_array()) producers = &*p;
    }
  }
  const json* found = nullptr;
  if (producers) {
    for (const auto& p : *producers) {
      if (p.is_object() && p.value("name", json()).is_string() && p["name"] == kSceneDescriptionProducer) {
        found = &p;
        break;
      }
    }
  }
  if (!found) return errors::Fail(errors::Error::New(Sprintf("producer %q not found", std::string(kSceneDescriptionProducer))));
  enablePlan plan;
  plan.producer = kSceneDescriptionProducer;
  bool allEnabled = true;
  if (auto ch = found->find("videochannels"); ch != found->end() && ch->is_array()) {
    for (const auto& c : *ch) {
      if (!c.is_object()) continue;
      plan.channels.push_back(c.value("channel", json(0)).is_number_integer() ? c["channel"].get<int64_t>() : 0);
      if (!(c.value("enabled", json(false)).is_boolean() && c["enabled"].get<bool>())) allEnabled = false;
    }
  }
  if (plan.channels.empty()) return errors::Fail(errors::Error::New("no channels found"));
  if (allEnabled) return plan;
  plan.action = analyticsAction::enable;
  ordered_json channels = ordered_json::array();
  for (int64_t c : plan.channels) channels.push_back({{"channel", c}, {"enabled", true}});
  plan.producers.push_back({{"name", kSceneDescriptionProducer}, {"videochannels", channels}});
  return plan;
}

}  // namespace

void resetSceneDescriptionDone() { sceneDescriptionDone = false; }

errors::Result<void> EnableSceneDescriptionIfNeeded(const Context& ctx, devicerequester::Requester& req) {
  if (sceneDescriptionDone) return {};
  const ordered_json list{{"apiVersion", "1.0"},
                          {"context", "list-analytics-producers"},
                          {"method", "listProducers"},
                          {"params", ordered_json::object()}};
  auto answer = Call(ctx, req, list, "listProducers");
  if (!answer) return errors::Fail(errors::Error::New(Sprintf("failed to list analytics producers: %v", answer.error())));
  auto plan = Plan(*answer);
  if (!plan) return errors::Fail(errors::Error::New(Sprintf("failed to compute enable plan: %v", plan.error())));
  if (plan->action == analyticsAction::noop) {
    sceneDescriptionDone = true;
    return {};
  }
  const ordered_json set{{"apiVersion", "1.0"},
                         {"context", "set-enabled-producers"},
                         {"method", "setEnabledProducers"},
                         {"params", {{"producers", plan->producers}}}};
  auto done = Call(ctx, req, set, "setEnabledProducers");
  if (!done) {
    return errors::Fail(errors::Error::New(Sprintf("failed to enable Analytics Scene Description: %v", done.error())));
  }
  logger::Info("Successfully enabled analytics producer");
  sceneDescriptionDone = true;
  logger::Info("Enabled Analytics Scene Description", {logging::Any("channels", ordered_json(plan->channels))});
  return {};
}

}  // namespace vexo::analyticsmetadata
