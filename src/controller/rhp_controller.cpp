/*
 * Answers statistics, settings, capability and sync requests by turning them into calls on the
 * objects in Options and the results into JSON or a status message. Handlers capture shared state,
 * not the controller, so they stay usable after it is gone. Statistics resolve a channel and then
 * make two camera reads; settings are size-checked, decoded, written and answered with warnings.
 * The whole capability document comes from the manager's cache, with its encoded text kept between
 * requests, whereas one channel's document is read and encoded anew each time.
 */
#include "src/controller/rhp_controller.h"

#include <nlohmann/json.hpp>

#include "lib/httplib/network/json_decode.h"
#include "lib/platform/format/format.h"
#include "lib/platform/gojson/gojson.h"
#include "src/infrastructure/sd/sd.h"
#include "src/logger/logger.h"
#include "src/util/write_message.h"

namespace vexo::controller {

std::string ToJSONText(const Response& r) {
  nlohmann::ordered_json j;
  j["total_size"] = r.total_size;
  j["free_size"] = r.free_size;
  j["oldest_timestamp"] = r.oldest_timestamp;
  return gojson::Marshal(j);
}

std::string ToJSONText(const PostSettingsResponse& r) {
  nlohmann::ordered_json j;
  j["message"] = r.message;
  // Left out when empty, so a save without warnings answers just {"message":"OK"}.
  if (!r.warnings.empty()) j["warnings"] = capabilities::ToJSON(r.warnings);
  return gojson::Marshal(j);
}

// Looks up the cloud id first and the primary channel second, so a mapped id wins even if it is
// not the primary. The number is the image source's index plus one: I0 has index 0 and gives "1".
errors::Result<std::string> resolveChannelID(const std::string& id, const channel::ChannelStore& store) {
  if (!id.empty()) {
    auto [cfg, found] = store.GetByDMSChannel(id);
    if (found) return std::to_string(channel::indexFromImageSource(cfg.OnDeviceID) + 1);
  }
  auto [primary, found] = store.FindFirst([](const channel::ChannelConfig& c) { return c.IsPrimary; });
  if (found) return std::to_string(channel::indexFromImageSource(primary.OnDeviceID) + 1);
  // The two texts tell an unmapped id from one that was not given at all.
  if (!id.empty()) return errors::Fail(Errorf("unknown channel_id %q and no primary channel configured", id));
  return errors::Fail(Errorf("no primary channel configured"));
}

RHPController::RHPController(Options opts) : shared_(std::make_shared<Shared>()) {
  shared_->opts = std::move(opts);
  // An aliasing pointer: it points at opts but shares ownership of the whole Shared block, so a
  // handler holding only opts_ keeps the options alive without a second copy.
  opts_ = std::shared_ptr<const Options>(shared_, &shared_->opts);
}

// Routers built by separate calls still work on the same Shared block, and so share the cached
// capability text and the limiter for sync failures.
http::Router RHPController::PrivateRoutes() const {
  http::Router r;
  r.Get("/api/v1/stats", StatsHandler());
  r.Post("/api/v1/settings", SetSettings());
  r.Get("/api/v1/capabilities", GetCapabilities());
  r.Get("/api/v1/capabilities/{channel_id}", GetChannelCapabilities());
  r.Post("/api/v1/sync/{channel_id}", SyncChannelHandler());
  r.Get("/api/v1/log-files", LogsHandler(opts_->LogFiles));
  r.Get("/api/v1/log-files/{target:.+}", LogFileHandler(opts_->LogFiles));
  return r;
}

// Compares the exact path, so one with a channel id does not match; that route calls Read with the
// request's context. The string must stay equal to the one registered in PrivateRoutes.
bool RHPController::AnsweredFromMemory(const http::Request& req) {
  return req.method == "GET" && req.url.path == "/api/v1/capabilities";
}

http::Handler RHPController::StatsHandler() const {
  return [o = opts_](http::ResponseWriter& w, http::Request& req) {
    const std::string id = req.url.Query().Get("channel_id");
    // Resolved first, so an unusable channel ends in 400 before any camera call; failures after
    // this point are 500. Channels is dereferenced without a test and must not be null.
    auto source = resolveChannelID(id, *o->Channels);
    if (!source) {
      util::WriteMessage(w, 400, Sprintf("channel resolution failed for channel_id=%q: %v", id, source.error()));
      return;
    }
    auto disk = sd::GetSDInfo(req.ctx, *o->Requester);
    if (!disk) {
      logger::Error("failed to pull SD card information", {logger::Err(disk.error())});
      util::WriteMessage(w, 500, disk.error().What());
      return;
    }
    // A missing reader is turned into an error result, so it takes the same logged 500 path as a
    // failed read.
    auto oldest = o->OldestRecording
                      ? o->OldestRecording(req.ctx, *o->Requester, *source)
                      : errors::Result<int64_t>(errors::Fail(errors::Error::New("no recordings reader")));
    if (!oldest) {
      logger::Error("failed to pull SD recording information", {logger::Err(oldest.error())});
      util::WriteMessage(w, 500, oldest.error().What());
      return;
    }
    util::WriteMessage(w, 200, ToJSONText(Response{disk->TotalSize, disk->FreeSize, *oldest}));
  };
}

http::Handler RHPController::SetSettings() const {
  return [o = opts_](http::ResponseWriter& w, http::Request& req) {
    // Every request here carries a body, possibly empty (which decodes as "EOF");
    // an oversized one is refused before it is parsed.
    errors::Result<nlohmann::ordered_json> value =
        req.body.size() > kMaxSettingsBody
            ? errors::Result<nlohmann::ordered_json>(
                  errors::Fail(errors::Error::New("http: request body too large")))
            : network::DecodeJSON<nlohmann::ordered_json>(req.body);
    // A size or decode error is carried over into doc, so the one check below answers 400 for an
    // oversized body, bad JSON and a document FromJSON refuses. The limit is inclusive: 1048576
    // bytes pass, one more does not.
    errors::Result<capabilities::DeviceCapabilityRequest> doc =
        value ? capabilities::FromJSON(*value) : errors::Result<capabilities::DeviceCapabilityRequest>(
                                                     errors::Fail(value.error()));
    if (!doc) {
      util::WriteMessage(w, 400, Sprintf("could not unmarshal request. got error: %v", doc.error()));
      return;
    }
    // A body that decodes but names neither device settings nor channels has nothing to write, and
    // is refused before the manager is called.
    if (doc->Device.empty() && doc->Channels.empty()) {
      util::WriteMessage(w, 400, "Bad Request empty/malformed body");
      return;
    }
    auto written = o->CapManager->Write(req.ctx, *doc);
    if (!written) {
      util::WriteMessage(w, 400, Sprintf("could not save settings to device. got error: %v", written.error()));
      return;
    }
    // The write has already succeeded here, so failing to work out the warnings is logged and the
    // answer stays 200.
    if (written->WarningsError) {
      logger::Error("failed to calculate capability warnings", {logger::Err(written->WarningsError)});
    }
    PostSettingsResponse resp;
    resp.warnings = std::move(written->Warnings);
    util::WriteMessage(w, 200, ToJSONText(resp));
  };
}

namespace {

// The document as JSON, keys of maps in ascending order.
errors::Result<std::string> MarshalDocument(const capabilities::DeviceCapabilityRequest& doc) {
  // An exception from building or encoding the JSON becomes an error result, so callers can answer
  // 400 instead of letting it escape the handler.
  try {
    return gojson::Marshal(capabilities::ToJSON(doc));
  } catch (const std::exception& e) {
    return errors::Fail(errors::Error::New(e.what()));
  }
}

// doc must hold a value: it is dereferenced without a test, so the caller deals with a failed read
// first.
void WriteDocument(http::ResponseWriter& w, const errors::Result<capabilities::DeviceCapabilityRequest>& doc) {
  auto text = MarshalDocument(*doc);
  if (!text) {
    util::WriteMessage(w, 400, Sprintf("could not marshal capabilities to json. got error: %v", text.error()));
    return;
  }
  util::WriteMessage(w, 200, *text);
}

}  // namespace

http::Handler RHPController::GetCapabilities() const {
  return [sh = shared_](http::ResponseWriter& w, http::Request&) {
    // The published snapshot is shared and never changes, so its encoding is
    // kept until another snapshot is published: a warm answer copies nothing.
    std::shared_ptr<const capabilities::DeviceCapabilityRequest> snap = sh->opts.CapManager->CachedSnapshot();
    // With no published snapshot the manager is asked for the document itself, which is then
    // wrapped so that the code below treats both cases alike.
    if (!snap) {
      auto doc = sh->opts.CapManager->CachedCapabilities();
      if (!doc) {
        // Not-ready is recognised by its text, so kCapabilitiesNotReady has to match the manager's
        // wording; otherwise warming up would be answered 400 instead of 503.
        if (doc.error().Contains(kCapabilitiesNotReady)) {
          util::WriteMessage(w, 503, doc.error().What());
        } else {
          util::WriteMessage(w, 400, Sprintf("could not read capabilities. got error: %v", doc.error()));
        }
        return;
      }
      snap = std::make_shared<const capabilities::DeviceCapabilityRequest>(std::move(*doc));
    }
    // The pointer test is the cheap case, and it holds because the cache entry keeps its snapshot
    // alive, so that address cannot be reused for another document. The value comparison catches
    // an equal document under a new pointer, such as the one wrapped above whenever there is no
    // snapshot.
    if (auto last = sh->lastCapabilities.load(); last && (last->snap == snap || *last->snap == *snap)) {
      util::WriteMessage(w, 200, last->text);
      return;
    }
    auto text = MarshalDocument(*snap);
    if (!text) {
      util::WriteMessage(w, 400, Sprintf("could not marshal capabilities to json. got error: %v", text.error()));
      return;
    }
    auto encoded = std::make_shared<const Encoded>(Encoded{snap, *text});
    // Concurrent requests may each encode and store, and the last store wins. Each answers from
    // its own encoded object, which stays alive even if it is replaced at once.
    sh->lastCapabilities.store(encoded);
    util::WriteMessage(w, 200, encoded->text);
  };
}

http::Handler RHPController::GetChannelCapabilities() const {
  return [o = opts_](http::ResponseWriter& w, http::Request& req) {
    auto doc = o->CapManager->Read(req.ctx, req.PathValue("channel_id"));
    if (!doc) {
      util::WriteMessage(w, 400, Sprintf("could not read capabilities. got error: %v", doc.error()));
      return;
    }
    WriteDocument(w, doc);
  };
}

http::Handler RHPController::SyncChannelHandler() const {
  return [o = opts_, sh = shared_](http::ResponseWriter& w, http::Request& req) {
    const std::string id = req.PathValue("channel_id");
    // The state is asked on each request, so the route begins to work once the loop has started,
    // without the router being rebuilt.
    if (!o->ManifestOrchestrator || o->ManifestOrchestrator->State() == monitor::StatePending) {
      util::WriteMessage(w, 503, "orchestrator not initialized yet");
      return;
    }
    if (auto r = o->ManifestOrchestrator->ForceCheck(req.ctx, id); !r) {
      // Only the log line is limited, keyed by channel id; each failed request still gets its 500.
      sh->syncFailures.Log(logger::Get(), logging::Level::Warn, "force sync failed", id,
                           {logger::String("channel", id), logger::Err(r.error())});
      util::WriteMessage(w, 500, Sprintf("failed to force sync for channel %s: %v", id, r.error()));
      return;
    }
    // Success here means the check was queued; its outcome is not part of the answer.
    util::WriteMessage(w, 200, Sprintf("sync triggered for channel %s", id));
  };
}

}  // namespace vexo::controller
