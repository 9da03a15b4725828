#include "src/infrastructure/dms/dms.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "lib/httplib/cloudvalue/cloudvalue.h"
#include "lib/httplib/network/executor.h"
#include "lib/httplib/network/retry_after.h"
#include "lib/platform/format/format.h"
#include "lib/platform/gojson/gojson.h"
#include "src/infrastructure/endpoints/endpoints.h"
#include "src/logger/logger.h"

namespace vexo::dms {

namespace {

// The channel ids are kept in the channels file and sent back in paths and
// bodies; a channel under the empty id is tolerated (it never counts).
errors::Result<void> CheckChannels(const ChannelMap& m) {
  if (m.size() > 256) return errors::Fail(errors::Error::New("invalid channels from the cloud: more than 256"));
  for (const auto& [id, ch] : m) {
    if (!id.empty()) {
      if (auto r = cloudvalue::CheckID("channel id", id); !r) return r;
    }
    if (!ch.OnDeviceID.empty()) {
      if (auto r = cloudvalue::CheckID("channel source", ch.OnDeviceID); !r) return r;
    }
    if (!ch.MetadataChannelID.empty()) {
      if (auto r = cloudvalue::CheckID("metadata channel id", ch.MetadataChannelID); !r) return r;
    }
  }
  return {};
}

// The device announcement's time-out (the capability and channel requests have
// their attempts' deadlines).
constexpr auto kPostDeviceTimeout = std::chrono::seconds(30);

}  // namespace

Request RequestFromClaims(const claims::Claims& c) {
  Request r;
  r.ParentID = c.ID;
  r.Name = c.Name;
  r.OrgID = c.OrgID;
  r.LocationID = c.LocationID;
  r.MACAddress = c.MACAddress;
  r.ClaimedAt = c.CreatedAt;
  return r;
}

nlohmann::ordered_json ToJSON(const Request& r) {
  nlohmann::ordered_json j;
  j["parent_id"] = r.ParentID;
  j["name"] = r.Name;
  j["org_id"] = r.OrgID;
  j["location_id"] = r.LocationID;
  j["user"] = r.UserID;
  j["mac_address"] = r.MACAddress;
  // The claim record's own time text (the zero time included).
  claims::Claims c;
  c.CreatedAt = r.ClaimedAt;
  j["claimed_at"] = claims::ToJSON(c)["created_at"];
  return j;
}

DMS::DMS(std::string url, std::shared_ptr<claims::Gatherer> claims,
         std::shared_ptr<identity::JWTProvider> tokenProvider, DMSOptions opts)
    : URL(std::move(url)), Claims(std::move(claims)), TokenProvider(std::move(tokenProvider)) {
  // Every DMS request (and every retry) opens its own connection.
  http::TransportOptions transport = opts.transport;
  transport.max_idle_per_host = 0;
  transport.max_idle = 0;
  // No time-out of the client's own: each call is bounded by its attempt (the
  // capability and channel requests) or by the announcement's own time-out.
  executor_ = std::make_shared<network::Executor>(
      network::ExecutorOptions{.timeout = network::kNoTimeout,
                               .transport = std::move(transport),
                               .token_refused = identity::HandBack(TokenProvider)});
}

std::shared_ptr<DMS> NewDMS(std::string url, std::shared_ptr<claims::Gatherer> claims,
                            std::shared_ptr<identity::JWTProvider> tokenProvider, DMSOptions opts) {
  return std::make_shared<DMS>(std::move(url), std::move(claims), std::move(tokenProvider), std::move(opts));
}

errors::Result<DMS::ClaimsAndToken> DMS::getLocalClaimsAndJWT(const context::Context& ctx) {
  auto c = Claims->GetLocal();
  if (!c) return errors::Fail(Errorf("failed to read local claims file %w", c.error()));
  auto token = TokenProvider->GenerateJWT(ctx);
  if (!token) return errors::Fail(Errorf("failed to generate JWT token %w", token.error()));
  return ClaimsAndToken{std::move(*c), std::move(*token)};
}

errors::Result<void> DMS::PostDevice(const context::Context& ctx) {
  auto ct = getLocalClaimsAndJWT(ctx);
  if (!ct) return errors::Fail(ct.error());
  const nlohmann::ordered_json body = ToJSON(RequestFromClaims(ct->claims));
  const std::string url = URL + std::string(endpoints::kDMSDevice);
  http::Header headers = network::BearerHeader(ct->token);
  auto [postCtx, release] = context::WithTimeout(ctx, kPostDeviceTimeout);
  network::Reply reply = executor_->CallWithStatus(postCtx, "POST", url, &headers, &body, nullptr);
  release();
  if (!reply.Err) return errors::Ok();
  if (reply.Status == 409) {
    logger::Warn("conflict received when posting to DMS", {logger::Err(reply.Err)});
    return errors::Ok();
  }
  // A call that got no answer (a time-out, a refused connection) has no status
  // to show: "500" there would blame the DMS for what the network did.
  if (!reply.Answered) {
    return errors::Fail(Errorf("failed to perform request %v %v error: %v. status: none, no answer", "POST", url, reply.Err));
  }
  // Wrapped, so that a busy DMS's Retry-After reaches the retries.
  return errors::Fail(Errorf("failed to perform request %v %v error: %w. status: %v", "POST", url, reply.Err, reply.Status));
}

errors::Result<void> DMS::PostDeviceWithRetry(const context::Context& ctx, const utils::RetryConfig& cfg) {
  // Counted, not taken from the configuration: a series that a busy DMS's
  // Retry-After ends early made fewer attempts than it could have.
  int made = 0;
  auto r = utils::DoWithRetry(
      ctx,
      [this, &made](const context::Context& attempt) {
        ++made;
        return PostDevice(attempt);
      },
      cfg);
  if (!r) return errors::Fail(Errorf("failed to post device to DMS after %d attempts: %w", made, r.error()));
  return errors::Ok();
}

errors::Result<void> DMS::PostCapabilitiesWithRetry(const context::Context& ctx,
                                                    const capabilities::DeviceCapabilityRequest& doc,
                                                    const utils::RetryConfig& cfg) {
  auto ct = getLocalClaimsAndJWT(ctx);
  if (!ct) return errors::Fail(ct.error());
  const std::string url = URL + endpoints::DMSDevicePath(ct->claims.ID, "capabilities");
  int lastStatus = 0;
  auto attempt = [&](const context::Context& actx) -> errors::Result<void> {
    lastStatus = 0;
    std::string body;
    try {
      body = gojson::Marshal(capabilities::ToJSON(doc));
    } catch (const std::exception& e) {
      return errors::Fail(Errorf("failed to marshal caps request: %w", errors::Error::New(e.what())));
    }
    // actx carries the attempt's bound (the settings' Timeout).
    network::Answer a =
        executor_->Send(actx, {.method = "POST", .url = url, .token = ct->token, .json = std::move(body)});
    lastStatus = a.reply.Status;
    if (a.reply.Unbuilt) return errors::Fail(Errorf("failed to create request: %w", a.reply.Err));
    if (!a.reply.Answered) {
      return errors::Fail(Errorf("failed to perform capabilities request %v %v error: %v", "POST", url, a.reply.Err));
    }
    if (a.reply.Err) {
      // The status stays on the error, so that a caller can tell a refusal.
      return errors::Fail(network::KeepRetryAfter(
          Errorf("failed to update capabilities: %v %v error: %v", "POST", url, a.response.status), a.reply.Err)
                              .WithHttpStatus(a.reply.Status));
    }
    return errors::Ok();
  };
  auto r = utils::DoWithRetry(ctx, attempt, cfg);
  if (!r) {
    std::string params;
    try {
      params = gojson::Marshal(capabilities::ToJSON(doc));
    } catch (const std::exception&) {
    }
    return errors::Fail(Errorf("failed to perform request %v %v error: %w. params: %v. status: %v", "POST", url,
                               r.error(), params, lastStatus));
  }
  return errors::Ok();
}

errors::Result<K3KChannels> DMS::GetChannels(const context::Context& ctx, const utils::RetryConfig& cfg) {
  auto ct = getLocalClaimsAndJWT(ctx);
  if (!ct) return errors::Fail(ct.error());
  const std::string url = URL + endpoints::DMSDevicePath(ct->claims.ID, "channels");
  K3KChannels out;
  auto attempt = [&](const context::Context& actx) -> errors::Result<void> {
    network::Answer a = executor_->Send(actx, {.method = "GET", .url = url, .token = ct->token, .accept = {200}});
    if (a.reply.Unbuilt) {
      return errors::Fail(Errorf("failed to create service configuration request: %w", a.reply.Err));
    }
    if (!a.reply.Answered) return errors::Fail(Errorf("failed to fetch service configuration: %w", a.reply.Err));
    if (a.reply.Err) {
      // The status goes with the failure (a refusal for good is not asked
      // again), and so does a busy answer's Retry-After.
      return errors::Fail(network::KeepRetryAfter(
          Errorf("unexpected status code from service: %s", a.response.status).WithHttpStatus(a.reply.Err.HttpStatus()),
          a.reply.Err));
    }
    auto decoded = network::DecodeJSON(a.response.body);
    errors::Result<ChannelMap> m = decoded ? ChannelMapFromJSON(*decoded) : errors::Result<ChannelMap>(errors::Fail(decoded.error()));
    if (!m) return errors::Fail(UndecodableChannelAnswer(m.error()));
    if (auto valid = CheckChannels(*m); !valid) return errors::Fail(UndecodableChannelAnswer(valid.error()));
    out.Channels = std::move(*m);
    return errors::Ok();
  };
  auto r = utils::DoWithRetry(ctx, attempt, cfg);
  if (!r) return errors::Fail(Errorf("failed to perform request %v %v error: %w", "GET", url, r.error()));
  return out;
}

}  // namespace vexo::dms
