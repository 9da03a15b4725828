#include "src/infrastructure/requester/cloud_requester.h"

#include <utility>

#include "lib/httplib/network/retry_after.h"
#include "lib/platform/format/format.h"
#include "lib/platform/memory/memory.h"
#include "src/infrastructure/requester/requester.h"
#include "src/util/transport.h"

namespace vexo::requester {

namespace {

network::ExecutorOptions CloudExecutorOptions(const CloudRequesterOptions& o) {
  return {.timeout = o.timeout,
          .max_body_bytes = o.max_answer_bytes,
          .transport = util::VapixTransportOptions(o.enable_https_support)};
}

}  // namespace

CloudRequester::CloudRequester(CloudRequesterOptions opts)
    : base_url_(std::move(opts.url)),
      keys_(std::move(opts.keys)),
      deviceID_(std::move(opts.DeviceID)),
      executor_(CloudExecutorOptions(opts)) {}

errors::Result<std::shared_ptr<CloudRequester>> NewCloudRequester(config::BackendConfig cfg, uint64_t maxAnswerBytes) {
  if (auto valid = cfg.Sanitize(); !valid) return errors::Fail(Errorf("invalid configuration: %w", valid.error()));
  CloudRequesterOptions o;
  o.url = *cfg.URL;
  o.timeout = cfg.Timeout;
  o.max_answer_bytes = maxAnswerBytes;
  o.keys = std::move(cfg.KeyHandler);
  o.DeviceID = std::move(cfg.DeviceID);
  o.enable_https_support = cfg.EnableHTTPSSupport;
  return std::make_shared<CloudRequester>(std::move(o));
}

std::string CloudRequester::URL(const std::vector<std::string>& parts) const { return JoinURL(base_url_, parts); }

Reply CloudRequester::Request(const Context& ctx, std::string_view method, std::string_view url,
                              const std::optional<Body>& body, const Target& target, const RequestOptions& opts) {
  network::Request call;
  call.method = std::string(method);
  call.url = std::string(url);
  if (body) {
    auto payload = body->Request();
    if (!payload) return {0, Errorf("unable to create request: %w", payload.error()), false, true};
    call.body = std::move(*payload);
  }
  // Signed once the request is built, for the device id of this moment.
  if (keys_) call.token_source = [this] { return keys_->GenerateJWT(deviceID_()); };
  // The caller's options come last: a later option may replace the bearer header.
  call.prepare = [&opts](http::Request& req) {
    for (const auto& opt : opts) opt.Apply(req);
  };

  size_t kept = 0;
  Reply reply{0, {}, true};
  {
    network::Answer answer = executor_.Send(ctx, std::move(call));
    if (answer.reply.Unbuilt) return {0, Errorf("unable to create request: %w", answer.reply.Err), false, true};
    if (!answer.reply.Answered) {
      return {0, Errorf("request failed: %w", ctx.Done() ? ctx.Err() : answer.reply.Err)};
    }
    // Judged by the requesters' rule (200 to 399, decoded by content type), not
    // by the executor's 2xx: reply.Err of the answer is read for a busy
    // answer's Retry-After alone.
    reply.Status = answer.response.status_code;
    reply.Err = network::KeepRetryAfter(JudgeAnswer(reply.Status, answer.response, target), answer.reply.Err);
    kept = answer.response.body.capacity();  // none when the target took the body
  }
  memory::AfterFree(kept);
  return reply;
}

}  // namespace vexo::requester
