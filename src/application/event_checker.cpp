/*
 * Polls a cloud registry for the latest event of one device and acts on its action. Each pass
 * takes the device ID from the local claims, fetches the event under a JWT made for that ID, and
 * branches on the action; the value it returns is the wait before the next pass. The two request
 * methods check the ID that goes into their URL first, so a bad one costs no token and no request.
 * They return errors to the pass, which logs them and lets the polling go on.
 */
#include "src/application/event_checker.h"

#include <nlohmann/json.hpp>

#include "lib/httplib/network/json_decode.h"
#include "lib/platform/format/format.h"
#include "lib/platform/gojson/fields.h"
#include "lib/platform/logging/json_field.h"
#include "src/infrastructure/deletion/deletion.h"
#include "src/infrastructure/endpoints/endpoints.h"
#include "src/logger/logger.h"

namespace vexo::application {

namespace {

// Registry answers are a small JSON record: the executor's default answer limit.
network::ExecutorOptions ExecutorOptionsOf(const EventCheckerOptions& o) {
  http::TransportOptions transport = o.Transport;
  // A runtime already set in the transport options wins; otherwise the checker's own is filled in,
  // on a copy, so o stays as it was.
  if (!transport.runtime) transport.runtime = o.runtime;
  return {.timeout = o.RequestTimeout, .transport = std::move(transport)};
}

// ordered_json keeps insertion order, so uuid comes before action in the logged value.
logging::Field EventField(const EventAction& e) {
  return logging::Any("eventAction", nlohmann::ordered_json{{"uuid", e.UUID}, {"action", e.Action}});
}

// A JSON null gives an empty event, any other non-object is a type error, and an absent or null
// field leaves its string empty. An event with an empty action matches no branch in pass, so
// nothing is done for it.
Result<EventAction> DecodeEventAction(std::string_view body) {
  auto j = network::DecodeJSON(body);
  if (!j) return errors::Fail(j.error());
  EventAction ev;
  if (j->is_null()) return ev;
  if (!j->is_object()) return errors::Fail(gojson::ValueTypeError(*j, "application.EventAction"));
  gojson::FieldReader r("EventAction.");
  r.Text(*j, "uuid", ev.UUID);
  r.Text(*j, "action", ev.Action);
  // Asked once after both reads: a wrong type in either field drops the whole event, so
  // {"uuid":"ev-1","action":7} fails although its uuid is fine.
  if (!r.ok()) return errors::Fail(r.Err());
  return ev;
}

}  // namespace

// The dot names are matched whole, because URL normalisation treats such segments as steps in the
// path; "dev-1" and "..x" pass, "a/b" does not.
bool IsPathSegment(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

// Members are initialised in the order of their declaration, so FrequencyRate copies from opts
// before opts is moved into opts_, and executor_ is built from opts_ after that move. Reordering
// the fields in the class can break either step.
EventChecker::EventChecker(std::shared_ptr<claims::Gatherer> claims, std::shared_ptr<identity::Auth> auth,
                           std::shared_ptr<devicerequester::Requester> camera,
                           std::shared_ptr<identity::KeyHandler> keys, EventCheckerOptions opts)
    : FrequencyRate(opts.FrequencyRate),
      ClaimsGather(std::move(claims)),
      IdentityHandler(std::move(auth)),
      Requester(std::move(camera)),
      DeviceKeys(std::move(keys)),
      opts_(std::move(opts)),
      executor_(ExecutorOptionsOf(opts_)) {}

// The loop's callback holds a bare this, so the loop has to end before the members it uses are
// destroyed.
EventChecker::~EventChecker() { Stop(); }

void EventChecker::Run(const Context& ctx) {
  // Set before the loop starts, since a pass may begin on another thread at once and
  // FetchLatestEvent reads ctx_.
  ctx_ = ctx;
  loop_ = task::Repeat(opts_.runtime, opts_.pool, ctx, "cloud-event-checker", FrequencyRate,
                       [this](const Context& c) { return pass(c); });
}

// Also reached for a checker that was never run, and a second time from the destructor after an
// explicit Stop, so Close has to accept both.
void EventChecker::Stop() { loop_.Close(); }

std::chrono::nanoseconds EventChecker::pass(const Context& ctx) {
  const auto started = std::chrono::steady_clock::now();
  // After a known action the rhythm holds: the next poll is one period after
  // this one began (at once when that has passed). Otherwise a full period from now.
  auto rhythm = [&] {
    // With a rate of 30 s, a pass that took 4 s leaves 26 s; one that took 40 s gives -10 s, which
    // is raised to zero.
    auto left = FrequencyRate - (std::chrono::steady_clock::now() - started);
    return std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds::zero());
  };
  // Asked anew on each pass, so no device ID is kept in the checker between polls.
  auto local = ClaimsGather->GetLocal();
  if (!local) {
    logger::Warn("failed to get local claims", {logger::Err(local.error())});
    return rhythm();
  }
  auto latest = FetchLatestEvent(local->ID);
  if (!latest) {
    logger::Warn("failed to fetch latest event", {logger::Err(latest.error())});
    // Not rhythm(): with the default 30 s for both rate and request limit, a request that timed
    // out would leave a wait of zero, and a failing registry would be asked back to back.
    return FrequencyRate;
  }
  const EventAction ev{latest->first, latest->second};
  if (ev.Action == ActionRemoveOrganization) {
    logger::Info("deletion command received, acknowledging", {EventField(ev), logger::String("action", ev.Action)});
    if (auto r = AcknowledgeEvent(ev.UUID, local->ID); !r) {
      logger::Warn("failed to acknowledge deletion event", {EventField(ev), logger::Err(r.error())});
    }
    return rhythm();
  }
  if (ev.Action == ActionRemoveFactoryDefault) {
    logger::Info("deletion command received, factory defaulting", {EventField(ev), logger::String("action", ev.Action)});
    // The acknowledgement must succeed before the reset. A refused one returns early and leaves
    // the camera as it is; a later poll can meet the event again.
    if (auto r = AcknowledgeEvent(ev.UUID, local->ID); !r) {
      logger::Warn("failed to acknowledge factory default event", {EventField(ev), logger::Err(r.error())});
      return rhythm();
    }
    if (auto r = deletion::Deletion(Requester).FactoryDefault(ctx); !r) {
      logger::Error("failed to execute factory default", {EventField(ev), logger::Err(r.error())});
    }
    return rhythm();
  }
  // Also the way out when there is no event, as both strings are then empty.
  return FrequencyRate;
}

Result<std::pair<std::string, std::string>> EventChecker::FetchLatestEvent(const std::string& deviceID) {
  if (!IsPathSegment(deviceID)) {
    return errors::Fail(Error::New(Sprintf("[FetchLatestEvent]invalid device id %q", deviceID)));
  }
  auto token = DeviceKeys->GenerateJWT(deviceID);
  if (!token) return errors::Fail(Errorf("[FetchLatestEvent]failed to generate JWT: %w", token.error()));
  network::Answer a = executor_.Send(
      ctx_, {.method = "GET",
             .url = opts_.RegistryURL + endpoints::DeviceEventLatest(http::PathEscape(deviceID)),
             .token = *token,
             .accept = {200, 204}});
  // The order tells three failures apart: the request was not built, it got no answer, or its
  // answer has a status outside accept. The status means something only once the first two are
  // ruled out.
  if (a.reply.Unbuilt) return errors::Fail(Errorf("[FetchLatestEvent]failed to create request: %w", a.reply.Err));
  if (!a.reply.Answered) return errors::Fail(Errorf("[FetchLatestEvent]failed to perform request: %w", a.reply.Err));
  if (a.reply.Err) {
    return errors::Fail(Errorf("[FetchLatestEvent]failed to fetch the latest event status code(%v)", a.reply.Status));
  }
  // Returned before decoding, because a 204 has no body and an empty body would decode to an EOF
  // error.
  if (a.reply.Status == 204) return std::make_pair(std::string(), std::string());
  auto ev = DecodeEventAction(a.response.body);
  if (!ev) return errors::Fail(Errorf("[FetchLatestEvent] failed to unmarshal action %w", ev.error()));
  return std::make_pair(ev->UUID, ev->Action);
}

Result<void> EventChecker::AcknowledgeEvent(const std::string& eventID, const std::string& deviceID) {
  // The event ID comes out of a registry answer, so it is checked before it becomes part of the
  // path of a DELETE.
  if (!IsPathSegment(eventID)) {
    return errors::Fail(Error::New(Sprintf("[AcknowledgeEvent] invalid event id %q", eventID)));
  }
  auto token = DeviceKeys->GenerateJWT(deviceID);
  if (!token) return errors::Fail(Errorf("[AcknowledgeEvent] failed to generate JWT: %w", token.error()));
  // Not tied to the application's context, so a shutdown does not cut an
  // acknowledgement short; the client's time-out bounds it.
  network::Answer a = executor_.Send(
      Context::Background(), {.method = "DELETE",
                              .url = opts_.RegistryURL + endpoints::DeviceEventAcknowledge(http::PathEscape(eventID)),
                              .token = *token,
                              .accept = {200}});
  if (a.reply.Unbuilt) {
    return errors::Fail(Errorf("[AcknowledgeEvent] failed to generate http request: %w", a.reply.Err));
  }
  if (!a.reply.Answered) {
    return errors::Fail(Errorf("[AcknowledgeEvent] failed to perform http request: %w", a.reply.Err));
  }
  // Only 200 counts as confirmed here, so a 204, which FetchLatestEvent takes, is an error and
  // holds back a factory reset.
  if (a.reply.Err) {
    return errors::Fail(
        Errorf("[AcknowledgeEvent] failed to acknowledge event received status code %v", a.reply.Status));
  }
  return errors::Ok();
}

Result<std::shared_ptr<EventChecker>> EventsCheck(const Context& ctx, std::shared_ptr<claims::Gatherer> claims,
                                                  std::shared_ptr<identity::Auth> auth,
                                                  std::shared_ptr<devicerequester::Requester> camera,
                                                  std::shared_ptr<identity::KeyHandler> keys,
                                                  EventCheckerOptions opts) {
  auto c = std::make_shared<EventChecker>(std::move(claims), std::move(auth), std::move(camera), std::move(keys),
                                          std::move(opts));
  c->Run(ctx);
  return c;
}

Result<void> CloudEventChecker::Start(const lifecycle::Online& o) {
  auto c = EventsCheck(o.ctx, o.onboarding->ClaimCheck(), o.auth, o.camera, o.onboarding->DeviceKeyHandler(), o_);
  // Keeping the pointer keeps the polling alive: without another owner, the destructor would stop
  // the loop as soon as Start returned.
  if (c) checker_ = *c;
  return errors::Ok();
}

}  // namespace vexo::application
