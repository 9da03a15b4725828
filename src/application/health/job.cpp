// Threads: StatusPass and SendPass run on the pool workers the periodic helper
// gives them, possibly at the same time; the statuses are guarded by their own
// locks and GetAll hands Send a copy, so no lock is held during a send. mu_ guards
// the loops' handles and the started/stopped flags; it is never held while a loop
// is waited for. The stop lines are logged by finish, once, either from Stop or
// from a pool job that the end of Start's context queues.
#include "src/application/health/job.h"

#include <nlohmann/json.hpp>

#include "lib/platform/format/format.h"
#include "lib/platform/gojson/gojson.h"
#include "src/infrastructure/config/config.h"
#include "src/infrastructure/endpoints/endpoints.h"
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
      executor(client ? network::Executor(std::move(client), identity::HandBack(TokenProvider))
                      : network::Executor({.timeout = network::kNoTimeout, .token_refused = identity::HandBack(TokenProvider)})),
      sendTimeout_(sendTimeout) {}

errors::Result<void> BatchStatusSender::Send(const Context& parent, const std::map<std::string, bool>& statuses) {
  if (statuses.empty()) return errors::Fail(errors::Error::New("cannot send health status: no channels provided"));
  // Every send has its own deadline, so a gateway that never answers costs one
  // period at most.
  auto [ctx, cancel] = sendTimeout_ > std::chrono::nanoseconds::zero() ? context::WithTimeout(parent, sendTimeout_)
                                                                        : context::WithCancel(parent);
  const std::string url = Settings.Host + std::string(endpoints::kHealthStatus);
  auto token = TokenProvider->GenerateJWT(ctx);
  if (!token) {
    cancel();
    return errors::Fail(Errorf("failed to generate jwt token: %v", token.error()));
  }
  network::Answer a =
      executor.Send(ctx, {.method = "POST", .url = url, .token = *token, .json = MarshalBatch(statuses)});
  cancel();
  if (a.reply.Unbuilt) return errors::Fail(Errorf("failed to create new health status request: %v", a.reply.Err));
  if (!a.reply.Answered) return errors::Fail(Errorf("failed to send health status request: %v", a.reply.Err));
  if (a.reply.Err) return errors::Fail(Errorf("health status request failed with status code: %d", a.reply.Status));
  nlohmann::ordered_json sent = nlohmann::ordered_json::object();
  for (const auto& [id, healthy] : statuses) sent[id] = healthy;
  logger::Debug("Batch Health Status sent",
                {logger::String("channels", sent.dump()), logger::Int("statusCode", a.reply.Status)});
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
        std::make_shared<RecordingChecker>(req, c.ChannelId, c.RecordingRuleName, opts_.Recordings);
  }
  checker = std::make_unique<ChannelsHealthChecker>(std::move(probe), std::move(checkers), 10);
}

void Job::Start(const Context& parent) {
  logger::Info("health check job started");
  auto [ctx, cancel] = context::WithCancel(parent);
  std::weak_ptr<Job> weak = weak_from_this();
  std::lock_guard l(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  cancel_ = cancel;
  statusContext_ = ctx;
  statusLoop_ = task::Repeat(opts_.Runtime, opts_.Pool, ctx, "health-status", std::chrono::nanoseconds::zero(),
                             [weak](const Context& pctx) -> std::chrono::nanoseconds {
                               auto self = weak.lock();
                               if (!self) return task::kDone;
                               self->StatusPass(pctx);
                               return self->opts_.UpdatePeriod;
                             });
  // The loops end by themselves with the context; their stop lines come from a
  // pool job, since this callback may run on a runtime thread, where waiting for
  // a loop would hold up its own timer.
  std::shared_ptr<task::Pool> pool = task::OrDefault(opts_.Pool);
  onEnd_ = ctx.OnCancel([weak, pool] {
    pool->Submit(Context::Background(), "health-stop", [weak](const Context&) {
      if (auto self = weak.lock()) self->finish();
    });
  });
}

void Job::startSending() {
  std::lock_guard l(mu_);
  if (!started_ || stopped_) return;
  logger::Debug("first status check complete, starting sender");
  std::weak_ptr<Job> weak = weak_from_this();
  // Started from the first status pass, so the first send follows it at once and
  // each later one a send period after the send before.
  sendLoop_ = task::Repeat(opts_.Runtime, opts_.Pool, statusContext_, "health-send", std::chrono::nanoseconds::zero(),
                           [weak](const Context& pctx) -> std::chrono::nanoseconds {
                             auto self = weak.lock();
                             if (!self) return task::kDone;
                             self->SendPass(pctx);
                             return self->opts_.SendPeriod;
                           });
}

void Job::Stop() { finish(); }

void Job::finish() {
  std::call_once(finishOnce_, [this] {
    task::Periodic status, send;
    bool started = false;
    {
      std::lock_guard l(mu_);
      stopped_ = true;
      started = started_;
      if (cancel_) cancel_();
      status = std::move(statusLoop_);
      send = std::move(sendLoop_);
    }
    if (!started) return;
    status.Close();
    logger::Debug("health status job stopped");
    send.Close();
    logger::Debug("health sending job stopped");
    logger::Info("health check job stopped");
  });
}

void Job::StatusPass(const Context& ctx) {
  logger::Debug("checking health status for all channels");
  auto [cctx, cancel] = context::WithTimeout(ctx, opts_.CheckTimeout);
  std::map<std::string, bool> results = checker->CheckAll(cctx);
  if (cctx.Done()) {
    // Past its bound, or cut short by the stop: only the first is a failure.
    logger::Warn(ctx, "health check timed out, keeping last known statuses");
  } else {
    for (const auto& [id, healthy] : results) status.Set(id, healthy);
  }
  cancel();
  std::call_once(firstCheckOnce, [&] {
    firstCheckDone.store(true);
    startSending();
  });
}

void Job::SendPass(const Context& ctx) {
  if (!firstCheckDone.load()) return;
  logger::Debug("sending health status for all channels");
  if (auto r = sender->Send(ctx, status.GetAll()); !r) {
    logger::Error(ctx, "failed to send health status", {logger::Err(r.error())});
  }
}

Job::Options Job::Options::FromConfig(const config::Config& cfg) {
  Options o;
  o.SendPeriod = cfg.HealthStatusSendPeriod;
  o.UpdatePeriod = cfg.HealthStatusUpdatePeriod;
  return o;
}

std::shared_ptr<Job> NewJob(std::shared_ptr<Sender> sender, std::shared_ptr<Checker> probe,
                            std::shared_ptr<devicerequester::Requester> req, const std::vector<ChannelConfig>& channels,
                            std::chrono::nanoseconds sendPeriod, std::chrono::nanoseconds updatePeriod,
                            std::shared_ptr<recordings::Source> recordings) {
  Job::Options o;
  o.SendPeriod = sendPeriod;
  o.UpdatePeriod = updatePeriod;
  o.Recordings = std::move(recordings);
  return std::make_shared<Job>(std::move(sender), std::move(probe), std::move(req), channels, std::move(o));
}

}  // namespace vexo::health
