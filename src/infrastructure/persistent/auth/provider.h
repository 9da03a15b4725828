// The access-token source of a claimed device: trades the device certificate at
// the device proxy for a short-lived token and caches it until it expires.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/platform/backoff/backoff.h"
#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/http/client.h"
#include "lib/platform/http/http.h"
#include "src/interface/identity/identity.h"

namespace vexo::auth {

// The clock of token lifetimes and of the pause between token requests: the
// steady clock (injectable for tests), so that a step of the wall clock (NTP, a
// corrected date) neither keeps a dead token nor throws away a live one.
using Clock = std::chrono::steady_clock;
using NowFunc = std::function<Clock::time_point()>;

// One access token and the time it expires, on the steady clock, counted from
// its receipt. The zero time counts as expired, so a new provider fetches on
// first use.
struct Token {
  std::string jwt;
  Clock::time_point expDate{};
  // When the token came.
  Clock::time_point received{};

  bool Expired(Clock::time_point now) const { return expDate == Clock::time_point{} || now > expDate; }
};

// The device proxy's authorization value for a certificate file's content:
// "Vel " and the content with every line feed written as backslash and "n".
std::string VelAuthorization(std::string_view certContent);

// The pause between token requests, so that the token service is not asked at
// the pace of its callers (some retry every second) when asking again cannot
// help yet. After an answer that cannot be read, and after a busy answer (429,
// 503), the next request waits the start-up back-off's steps, initial * 2^n, at
// most max (n counts such answers in a row), and at least the answer's
// Retry-After (itself capped at max); until then no request is made (a caller
// with a deadline waits for the end, others get the last such error at once,
// see GenerateJWT). A readable answer ends it. A token that a cloud
// service refuses (401) is asked for again at once, but when the refused token
// had only just come (within max of its receipt), the refusals count as a row
// too: a cloud that refuses every token gets fewer and fewer token requests.
// The row is forgotten once max has passed with no refusal after its pause
// ended: after a spell of accepted tokens a lone refusal costs one new token.
// One pause serves every provider of a device, so a provider made afresh (each
// onboarding pass makes one) does not start the count again. Safe from any task.
class AnswerPause {
 public:
  explicit AnswerPause(std::chrono::milliseconds initial = std::chrono::milliseconds(500),
                       std::chrono::milliseconds max = std::chrono::seconds(60))
      : backoff_(initial, max) {}
  // When paused at now: the error to answer with and the pause's end.
  struct Hold {
    errors::Error err;
    Clock::time_point until;
  };
  std::optional<Hold> Paused(Clock::time_point now);
  // An answer that cannot be read, or a busy one (atLeast: its Retry-After).
  void Unreadable(Clock::time_point now, errors::Error err, Clock::duration atLeast = {});
  void Readable();
  // The token received at `received` was refused at now.
  void Refused(Clock::time_point now, Clock::time_point received, errors::Error err);

 private:
  // Under mu_: pauses from now for the back-off's next step (at least atLeast).
  void holdLocked(Clock::time_point now, errors::Error err, Clock::duration atLeast);

  std::mutex mu_;  // guards the fields below
  backoff::Backoff backoff_;
  // The refusals in a row of tokens refused soon after they came, and since
  // when no refusal has come (the end of the last refusal's pause).
  int refusals_ = 0;
  Clock::time_point quietFrom_{};
  errors::Error last_;
  Clock::time_point until_{};
};

struct ProviderOptions {
  // The client of token requests; a client with a 30-second time-out when absent.
  std::shared_ptr<http::Client> client;
  NowFunc now;  // steady_clock::now when absent
  // The pause between token requests (measured on now); one of the provider's
  // own when empty.
  std::shared_ptr<AnswerPause> pause;
};

class Provider : public identity::JWTProvider {
 public:
  Provider(http::URL host, std::string pathToCertificate, ProviderOptions opts);

  // The cached token while it has not expired, else a new one. Callers arriving
  // while a fetch runs wait for it (or for their context) and share its token; a
  // failed fetch leaves the old token in place. While the pause holds, a call
  // with a deadline waits for its end (at most until the deadline, then the
  // pause's error); a call without one gets the pause's error at once.
  errors::Result<std::string> GenerateJWT(const context::Context& ctx) override;
  // Drops the cached token when it is token: a burst of refusals of one token
  // costs one new token.
  void Refused(const std::string& token) override;

  // The token address ("https://proxy/v3/proxy/v2/device/identities/<id>/jwt").
  std::string Host() const { return host_.String(); }

 private:
  http::URL host_;
  std::string pathToCertificate_;
  std::shared_ptr<http::Client> client_;
  NowFunc now_;

  // Whether the error of a failed fetch came with an answer that could not be
  // read or with a busy answer, and the least pause the latter asked for.
  struct Fetched {
    errors::Result<Token> token;
    bool unreadable = false;
    Clock::duration retryAfter{};
  };
  Fetched generateNewJWT(const context::Context& ctx);

  const std::shared_ptr<AnswerPause> pause_;

  // mutex_ guards access_ and fetching_; the fetch itself runs without it so
  // that waiting callers can give up when their context ends.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool fetching_ = false;
  Token access_;
};

// Makes a provider for the token address of deviceID on host (any path of host
// is replaced; scheme, host and query stay).
errors::Result<std::shared_ptr<Provider>> NewProvider(std::string_view host, std::string pathToCertificate,
                                                      std::string_view deviceID, ProviderOptions opts = {});

}  // namespace vexo::auth
