// Threads: StatusPass and SendPass run on whatever task the periodic helper gives
// them, possibly at the same time; the statuses are guarded by their own locks and
// GetAll hands Send a copy, so no lock is held during a send.
#include "src/application/health/job.h"

#include <nlohmann/json.hpp>

#include "lib/platform/format/format.h"
#include "lib/platform/gojson/gojson.h"
#include "src/logger/logger.h"

namespace vexo::health {

namespace {

std::vector<std::string> ChannelIDs(const std::vector<ChannelConfig>& channels) {
  std::vector<std::string> ids;
  for (const auto& c : channels) ids.push_back(c.ChannelId);
  return ids;
}

}  // namespace

std::string MarshalBatch(const std::map<std::string, bool>& statuses) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& [id, healthy] : statuses) {
    StatusMessage m;
    m.ThingID = id;
    m.ParentID = id;
    m.HealthStatus = healthy ? "true" : "false";
    nlohmann::ordered_json o;
    o["type"] = m.ThingType;
    o["id"] = m.ThingID;
    o["parent_id"] = m.ParentID;
    o["health_status"] = m.HealthStatus;
    arr.push_back(std::move(o));
  }
  return gojson::Marshal(arr);
}

BatchStatusSender::BatchStatusSender(std::shared_ptr<identity::JWTProvider> tokens, BatchStatusSettings settings,
                                     std::chrono::nanoseconds sendTimeout, std::shared_ptr<http::Client> client)
    : TokenProvider(std::move(tokens)),
      Settings(std::move(settings)),
      // The sender's own client has no time-out: the send's deadline bounds it.
      httpClient(client ? network::Executor(std::move(client)) : network::Executor(network::ExecutorOptions{.timeout = {}})),
      sendTimeout_(sendTimeout) {}

errors::Result<void> BatchStatusSender::Send(const Context& parent, const std::map<std::string, bool>& statuses) {
  if (statuses.empty()) return errors::Fail(errors::Error::New("cannot send health status: no channels provided"));
  // Every send has its own deadline, so a gateway that never answers costs one
  // period at most.
  auto [ctx, cancel] = sendTimeout_ > std::chrono::nanoseconds::zero() ? context::WithTimeout(parent, sendTimeout_)
                                                                        : context::WithCancel(parent);
  const std::string url = Sprintf("%s/%s", Settings.Host, "api/v1/health-status");
  auto token = TokenProvider->GenerateJWT(ctx);
  if (!token) {
    cancel();
    return errors::Fail(Errorf("failed to generate jwt token: %v", token.error()));
  }
  auto req = http::NewRequest(ctx, "POST", url, MarshalBatch(statuses));
  if (!req) {
    cancel();
    return errors::Fail(Errorf("failed to create new health status request: %v", req.error()));
  }
  req->header.Set("Content-Type", "application/json");
  req->header.Set("Authorization", Sprintf("Bearer %s", *token));
  auto resp = httpClient.Do(*req);
  cancel();
  if (!resp) return errors::Fail(Errorf("failed to send health status request: %v", resp.error()));
  if (resp->status_code < 200 || resp->status_code > 299) {
    return errors::Fail(Errorf("health status request failed with status code: %d", resp->status_code));
  }
  nlohmann::ordered_json sent = nlohmann::ordered_json::object();
  for (const auto& [id, healthy] : statuses) sent[id] = healthy;
  logger::Debug("Batch Health Status sent",
                {logger::String("channels", sent.dump()), logger::Int("statusCode", resp->status_code)});
  return errors::Ok();
}

std::shared_ptr<BatchStatusSender> NewBatchStatusSender(std::shared_ptr<identity::JWTProvider> tokens,
                                                        BatchStatusSettings settings,
                                                        std::chrono::nanoseconds sendTimeout) {
  return std::make_shared<BatchStatusSender>(std::move(tokens), std::move(settings), sendTimeout);
}

Job::Job(std::shared_ptr<Sender> s, std::shared_ptr<Checker> probe, std::shared_ptr<devicerequester::Requester> req,
         const std::vector<ChannelConfig>& channels, Options opts)
    : sender(std::move(s)), opts_(std::move(opts)), status(ChannelIDs(channels)) {
  std::map<std::string, std::shared_ptr<RecordingChecker>> checkers;
  for (const auto& c : channels) {
    checkers[c.ChannelId] =
        std::make_shared<RecordingChecker>(req, c.ChannelId, c.RecordingRuleName, opts_.NewestRecording);
  }
  checker = std::make_unique<ChannelsHealthChecker>(std::move(probe), std::move(checkers), 10);
}

void Job::StatusPass(const Context& ctx) {
  logger::Debug("checking health status for all channels");
  auto [cctx, cancel] = context::WithTimeout(ctx, opts_.CheckTimeout);
  std::map<std::string, bool> results = checker->CheckAll(cctx);
  if (cctx.Done()) {
    logger::Warn("health check timed out, keeping last known statuses");
  } else {
    for (const auto& [id, healthy] : results) status.Set(id, healthy);
  }
  cancel();
  bool first = false;
  std::call_once(firstCheckOnce, [&] {
    firstCheckDone.store(true);
    first = true;
  });
  if (first && !ctx.Done()) {
    logger::Debug("first status check complete, starting sender");
    SendPass(ctx);
  }
}

void Job::SendPass(const Context& ctx) {
  if (!firstCheckDone.load() || ctx.Done()) return;
  logger::Debug("sending health status for all channels");
  if (auto r = sender->Send(ctx, status.GetAll()); !r) {
    logger::Error("failed to send health status", {logger::Err(r.error())});
  }
}

std::shared_ptr<Job> NewJob(std::shared_ptr<Sender> sender, std::shared_ptr<Checker> probe,
                            std::shared_ptr<devicerequester::Requester> req, const std::vector<ChannelConfig>& channels,
                            std::chrono::nanoseconds sendPeriod, std::chrono::nanoseconds updatePeriod,
                            NewestRecordingFunc newestRecording) {
  Job::Options o;
  o.SendPeriod = sendPeriod;
  o.UpdatePeriod = updatePeriod;
  o.NewestRecording = std::move(newestRecording);
  return std::make_shared<Job>(std::move(sender), std::move(probe), std::move(req), channels, std::move(o));
}

}  // namespace vexo::health
