#include "src/infrastructure/persistent/auth/provider.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/httplib/cloudvalue/cloudvalue.h"
#include "lib/httplib/network/executor.h"
#include "lib/httplib/network/retry_after.h"
#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "lib/platform/gojson/fields.h"
#include "src/infrastructure/endpoints/endpoints.h"

namespace vexo::auth {

namespace {

constexpr auto kTokenClientTimeout = std::chrono::seconds(30);
// Far enough for any token; keeps now + expires_in inside the clock's range.
constexpr int64_t kMaxExpiresIn = int64_t{100} * 365 * 24 * 3600;

// A token that can go into an Authorization header as it is.
bool Usable(std::string_view token) {
  if (token.empty()) return false;
  return std::none_of(token.begin(), token.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

}  // namespace

std::optional<AnswerPause::Hold> AnswerPause::Paused(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (now >= until_) return std::nullopt;
  return Hold{last_, until_};
}

void AnswerPause::holdLocked(Clock::time_point now, errors::Error err, Clock::duration atLeast) {
  until_ = now + backoff_.Next(std::chrono::duration_cast<backoff::Backoff::Duration>(atLeast));
  last_ = std::move(err);
}

void AnswerPause::Unreadable(Clock::time_point now, errors::Error err, Clock::duration atLeast) {
  std::lock_guard lock(mu_);
  holdLocked(now, std::move(err), atLeast);
}

void AnswerPause::Readable() {
  std::lock_guard lock(mu_);
  backoff_.Reset();
  until_ = {};
}

void AnswerPause::Refused(Clock::time_point now, Clock::time_point received, errors::Error err) {
  std::lock_guard lock(mu_);
  const Clock::duration cap = backoff_.options().cap;
  // A token that served a while was revoked, or the last refusal is long past
  // (a cap's time with tokens to be had and none refused): one new token, at once.
  if (now - received > cap || now - quietFrom_ > cap) refusals_ = 0;
  quietFrom_ = now;
  if (refusals_++ == 0) return;
  // The new tokens' own answers were readable (each reset the back-off): the
  // row of refusals keeps the pause growing all the same.
  holdLocked(now, std::move(err), backoff_.At(static_cast<uint64_t>(refusals_ - 2)));
  quietFrom_ = until_;
}

std::string VelAuthorization(std::string_view certContent) {
  std::string out = "Vel ";
  out.reserve(certContent.size() + 64);
  for (char c : certContent) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

Provider::Provider(http::URL host, std::string pathToCertificate, ProviderOptions opts)
    : host_(std::move(host)),
      pathToCertificate_(std::move(pathToCertificate)),
      client_(std::move(opts.client)),
      now_(std::move(opts.now)),
      pause_(opts.pause ? std::move(opts.pause) : std::make_shared<AnswerPause>()) {
  if (!client_) {
    http::ClientOptions co;
    co.timeout = kTokenClientTimeout;
    client_ = std::make_shared<http::Client>(std::move(co));
  }
  if (!now_) now_ = [] { return Clock::now(); };
}

errors::Result<std::shared_ptr<Provider>> NewProvider(std::string_view host, std::string pathToCertificate,
                                                      std::string_view deviceID, ProviderOptions opts) {
  auto u = http::URL::Parse(host);
  if (!u) return errors::Fail(Errorf("failed to parse token provider host error: %w", u.error()));
  // One escaped path segment whatever the id holds (it was checked when received).
  u->path = endpoints::AccessToken(deviceID);
  u->raw_path = endpoints::AccessToken(cloudvalue::PathSegment(deviceID));
  return std::make_shared<Provider>(std::move(*u), std::move(pathToCertificate), std::move(opts));
}

errors::Result<std::string> Provider::GenerateJWT(const context::Context& ctx) {
  // Registered before the lock is taken: the callback takes the lock itself and
  // runs at once when ctx has already ended.
  context::Registration wake = ctx.OnCancel([this] {
    std::lock_guard lock(mutex_);
    cv_.notify_all();
  });
  std::unique_lock lock(mutex_);
  while (true) {
    cv_.wait(lock, [&] { return !fetching_ || ctx.Done(); });
    if (fetching_) return errors::Fail(ctx.Err());
    const Clock::time_point now = now_();
    if (!access_.Expired(now)) return access_.jwt;
    // A token service whose answers cannot be read, or that is busy, is not
    // asked again at the pace of its callers (some retry every second) but
    // after the back-off.
    auto paused = pause_->Paused(now);
    if (!paused) break;
    // Nothing can be sent before the pause ends. A call with a deadline waits
    // for that end within its deadline instead of failing at once, so that a
    // caller's retries are not spent on requests that were never sent; when the
    // deadline comes first, the call fails with the pause's error then. A call
    // without a deadline paces itself (the tunnel's redial) and is answered at
    // once.
    const std::optional<Clock::duration> left = ctx.Remaining();
    if (!left) return errors::Fail(paused->err);
    lock.unlock();
    const bool ended = ctx.WaitFor(std::min(paused->until - now, *left));
    lock.lock();
    if (!ended) continue;
    if (ctx.Err().Is(context::DeadlineExceeded())) return errors::Fail(paused->err);
    return errors::Fail(ctx.Err());
  }

  fetching_ = true;
  lock.unlock();
  Fetched fetched = generateNewJWT(ctx);
  lock.lock();
  fetching_ = false;
  cv_.notify_all();
  if (!fetched.token) {
    if (fetched.unreadable) pause_->Unreadable(now_(), fetched.token.error(), fetched.retryAfter);
    return errors::Fail(fetched.token.error());
  }
  pause_->Readable();
  access_ = *fetched.token;
  return access_.jwt;
}

void Provider::Refused(const std::string& token) {
  std::lock_guard lock(mutex_);
  if (token.empty() || token != access_.jwt) return;
  const Token refused = std::exchange(access_, Token{});
  pause_->Refused(now_(), refused.received,
                  errors::Error::New("failed to fetch jwt from token provider error: the cloud refused the last access "
                                     "token"));
}

Provider::Fetched Provider::generateNewJWT(const context::Context& ctx) {
  auto content = files::ReadFile(pathToCertificate_);
  if (!content) return {errors::Fail(errors::Error::New("failed to load device certificate into memory"))};

  http::Header headers;
  headers.Set("Authorization", VelAuthorization(*content));
  const nlohmann::ordered_json body = {{"device_cert", *content}};
  nlohmann::json answer;
  network::Executor exec(client_);
  network::Reply reply = exec.CallWithStatus(ctx, "POST", host_.String(), &headers, &body, network::Into(&answer));
  if (reply.Err) {
    // A success status whose body is not JSON, and an answer over the size
    // limit, are unreadable answers too. The client reports the latter only by
    // its text, as no answer.
    const bool unreadable = (reply.Answered && reply.Status >= 200 && reply.Status < 300) ||
                            reply.Err.What().find("http: response body too large") != std::string::npos;
    // A busy token service is given time, as long as it asks for when it says.
    const bool busy = reply.Answered && (reply.Status == 429 || reply.Status == 503);
    const auto retryAfter = network::RetryAfterOf(reply.Err);
    return {errors::Fail(Errorf("failed to fetch jwt from token provider error: %w", reply.Err)), unreadable || busy,
            retryAfter ? Clock::duration(*retryAfter) : Clock::duration{}};
  }

  Token token;
  int64_t expiresIn = 0;
  errors::Error bad;
  if (!answer.is_null() && !answer.is_object()) {
    bad = gojson::ValueTypeError(answer, "auth.Response");
  } else {
    gojson::FieldReader r("Response.");
    r.Text(answer, "access_token", token.jwt);
    r.Int64(answer, "expires_in", expiresIn);
    bad = r.Err();
  }
  // An answer without a token would otherwise be handed out as an empty bearer
  // credential to every caller.
  if (!bad && !Usable(token.jwt)) bad = errors::Error::New("the answer holds no usable access token");
  // The token goes into every request header: one that could not be sent there
  // is refused here rather than failing every caller later.
  if (!bad) {
    if (auto valid = cloudvalue::CheckToken("access token", token.jwt); !valid) bad = valid.error();
  }
  if (bad) return {errors::Fail(Errorf("failed to fetch jwt from token provider error: %w", bad)), true};

  // Without a lifetime the token has expired at once: the next call fetches again.
  token.received = now_();
  if (expiresIn > 0) token.expDate = token.received + std::chrono::seconds(std::min(expiresIn, kMaxExpiresIn));
  return {token};
}

}  // namespace vexo::auth
