/*
 * Switches on the camera's scene-description producer where one of its channels is off. The public
 * method asks for the list of producers, hands it to Plan, and sends a second request when the
 * plan calls for one. Both requests go through Call, which decodes the answer into an Envelope and
 * turns transport, decoding and API failures into one kind of error result. The done flag is set
 * after a list that shows everything on or after an accepted set request, and from then on the
 * method returns before sending anything.
 */
#include "src/infrastructure/config/features/analyticsmetadata/analyticsmetadata.h"

#include <nlohmann/json.hpp>

#include "lib/camlib/vapix/operations.h"
#include "lib/camlib/vapix/json_api.h"
#include "lib/httplib/network/json_decode.h"
#include "lib/platform/format/format.h"
#include "lib/platform/gojson/fields.h"
#include "lib/platform/logging/json_field.h"
#include "src/interface/options/options.h"
#include "src/logger/logger.h"

namespace vexo::analyticsmetadata {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

enum class analyticsAction { noop = 0, enable = 1 };

// What Plan decided. The channel numbers are filled in for either action, while the request
// entries exist when something has to be enabled.
struct enablePlan {
  analyticsAction action = analyticsAction::noop;
  std::string producer;
  std::vector<int64_t> channels;
  ordered_json producers = ordered_json::array();  // entries to send; empty for noop
};

// The answer envelope as far as it is used: the code and message of "error", and
// for the list answer the producers of "data".
struct VideoChannel {
  int64_t channel = 0;
  // Starts as false, so a channel counts as off unless the answer says otherwise, and the plan
  // then enables it.
  bool enabled = false;
};
struct Producer {
  std::string name;
  std::vector<VideoChannel> channels;
};
struct Envelope {
  vapix::APIError error;
  std::vector<Producer> producers;
};

// Walks the producers and their channels. The type names passed along end up in the error text
// when an entry has the wrong kind, as when a plain string stands where a producer object belongs.
void ReadProducers(gojson::FieldReader& inData, const json& data, std::vector<Producer>& out) {
  inData.Records(data, "producers", "analyticsmetadata.analyticsProducer", [&](gojson::FieldReader& in, const json& p) {
    Producer x;
    // The value is dropped after reading, but it still goes through the reader like the fields
    // that are kept.
    std::string niceName;
    in.Text(p, "name", x.name);
    in.Text(p, "niceName", niceName);
    in.Records(p, "videochannels", "analyticsmetadata.videoChannel", [&](gojson::FieldReader& inChannel, const json& c) {
      VideoChannel v;
      inChannel.Int(c, "channel", v.channel);
      inChannel.Bool(c, "enabled", v.enabled);
      x.channels.push_back(v);
    });
    out.push_back(std::move(x));
  });
}

// Found by the JSON library through the type's namespace when an answer is decoded into an
// Envelope.
void from_json(const json& j, Envelope& e) {
  gojson::FieldReader r("VapixEnvelope.");
  if (r.Whole(j, "analyticsmetadata.VapixEnvelope")) {
    vapix::ReadEnvelope(r, j, "analyticsmetadata.VapixError", e.error);
    // The set answer's data is an empty object; the list answer's holds the producers.
    if (const json* data = r.Object(j, "data", "analyticsmetadata.listProducersData")) {
      // Extends the field path, so that a bad channel number is reported as
      // VapixEnvelope.data.producers.videochannels.channel.
      gojson::FieldReader inData = r.In("data");
      ReadProducers(inData, *data, e.producers);
    }
  }
  // Failures met by the nested readers surface here too. The exception reaches Call as the
  // requester's decoding error, so a half-read envelope is not used.
  r.ThrowIfFailed();
}

// A failure of the API: the requester's error (decoding included), or a non-zero
// code in the answer's error object.
errors::Result<Envelope> Call(const Context& ctx, devicerequester::Requester& req, const ordered_json& body,
                              const std::string& method) {
  Envelope answer;
  auto reply = req.Request(ctx, vapix::kAnalyticsMetadataConfig.Method,
                           req.URL({std::string(vapix::kAnalyticsMetadataConfig.Path)}), interface_options::JSON(body),
                           devicerequester::Target::JSON(&answer));
  if (reply.Err) return errors::Fail(errors::Error::New(Sprintf("failed to send %s request: %v", method, reply.Err)));
  // A request can arrive and decode well and still be refused: code 2101 with the message "busy"
  // becomes "listProducers returned error code 2101: busy". Zero, the code of an answer without an
  // error, passes.
  if (answer.error.code != 0) {
    return errors::Fail(
        errors::Error::New(Sprintf("%s returned error code %d: %s", method, answer.error.code, answer.error.message)));
  }
  return answer;
}

// Chooses between doing nothing and enabling, without contacting the camera. The first producer
// with the exact name is used.
errors::Result<enablePlan> Plan(const std::vector<Producer>& producers) {
  const Producer* found = nullptr;
  for (const auto& p : producers) {
    if (p.name == kSceneDescriptionProducer) {
      found = &p;
      break;
    }
  }
  if (!found) return errors::Fail(errors::Error::New(Sprintf("producer %q not found", std::string(kSceneDescriptionProducer))));
  enablePlan plan;
  plan.producer = kSceneDescriptionProducer;
  bool allEnabled = true;
  for (const auto& c : found->channels) {
    plan.channels.push_back(c.channel);
    if (!c.enabled) allEnabled = false;
  }
  // Needed before the test of allEnabled: with no channels the loop leaves that flag true, and the
  // caller would mark the work as done although nothing is enabled.
  if (plan.channels.empty()) return errors::Fail(errors::Error::New("no channels found"));
  if (allEnabled) return plan;
  plan.action = analyticsAction::enable;
  ordered_json channels = ordered_json::array();
  // Channels that are already on are sent as well: with 1 on and 2 off, the request lists both 1
  // and 2 as enabled.
  for (int64_t c : plan.channels) channels.push_back({{"channel", c}, {"enabled", true}});
  plan.producers.push_back({{"name", kSceneDescriptionProducer}, {"videochannels", channels}});
  return plan;
}

}  // namespace

errors::Result<void> SceneDescriptionEnabler::EnableSceneDescriptionIfNeeded(const Context& ctx,
                                                                            devicerequester::Requester& req) {
  if (done_) return {};
  // The ordered JSON type keeps the keys in the order written here, which the tests compare as
  // exact text.
  const ordered_json list{{"apiVersion", "1.0"},
                          {"context", "list-analytics-producers"},
                          {"method", "listProducers"},
                          {"params", ordered_json::object()}};
  auto answer = Call(ctx, req, list, "listProducers");
  if (!answer) return errors::Fail(errors::Error::New(Sprintf("failed to list analytics producers: %v", answer.error())));
  auto plan = Plan(answer->producers);
  if (!plan) return errors::Fail(errors::Error::New(Sprintf("failed to compute enable plan: %v", plan.error())));
  if (plan->action == analyticsAction::noop) {
    done_ = true;
    return {};
  }
  const ordered_json set{{"apiVersion", "1.0"},
                         {"context", "set-enabled-producers"},
                         {"method", "setEnabledProducers"},
                         {"params", {{"producers", plan->producers}}}};
  // Success is judged by the absence of an error; the producers are not listed again to confirm
  // it.
  auto done = Call(ctx, req, set, "setEnabledProducers");
  if (!done) {
    return errors::Fail(errors::Error::New(Sprintf("failed to enable Analytics Scene Description: %v", done.error())));
  }
  logger::Info("Successfully enabled analytics producer");
  // Set after the camera has accepted the change. Setting it before the request would keep a
  // failed attempt from being repeated.
  done_ = true;
  logger::Info("Enabled Analytics Scene Description", {logging::Any("channels", ordered_json(plan->channels))});
  return {};
}

}  // namespace vexo::analyticsmetadata
