// The access-token source of a claimed device: trades the device certificate at
// the device proxy for a short-lived token and caches it until it expires.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/format/timefmt.h"
#include "lib/platform/http/client.h"
#include "lib/platform/http/http.h"
#include "src/interface/identity/identity.h"

namespace vexo::auth {

// The clock of token expiry and certificate renewal (injectable for tests).
using NowFunc = std::function<format::TimePoint()>;

// One access token and the time it expires. The zero time counts as expired,
// so a new provider fetches on first use.
struct Token {
  std::string jwt;
  format::TimePoint expDate{};

  bool Expired(format::TimePoint now) const { return now > expDate; }
};

// The device proxy's authorization value for a certificate file's content:
// "Vel " and the content with every line feed written as backslash and "n".
std::string VelAuthorization(std::string_view certContent);

// The pause after token answers that cannot be read: the next request waits
// the start-up back-off's steps, initial * 2^n, at most max (n counts such
// answers in a row); until then callers get the last such error without a
// request. A readable answer ends it. One pause serves every provider of a
// device, so a provider made afresh (each onboarding pass makes one) does not
// start the count again. Safe from any task.
class AnswerPause {
 public:
  explicit AnswerPause(std::chrono::milliseconds initial = std::chrono::milliseconds(500),
                       std::chrono::milliseconds max = std::chrono::seconds(60))
      : initial_(initial), max_(max) {}
  // The error to answer with at now, when paused.
  std::optional<errors::Error> Paused(format::TimePoint now);
  void Unreadable(format::TimePoint now, errors::Error err);
  void Readable();

 private:
  const std::chrono::milliseconds initial_;
  const std::chrono::milliseconds max_;
  std::mutex mu_;  // guards the fields below
  int count_ = 0;
  errors::Error last_;
  format::TimePoint until_{};
};

struct ProviderOptions {
  // The client of token requests; a client with a 30-second time-out when absent.
  std::shared_ptr<http::Client> client;
  NowFunc now;  // system_clock::now when absent
  // The pause after unreadable answers (measured on now); one of the
  // provider's own when empty.
  std::shared_ptr<AnswerPause> pause;
};

class Provider : public identity::JWTProvider {
 public:
  Provider(http::URL host, std::string pathToCertificate, ProviderOptions opts);

  // The cached token while it has not expired, else a new one. Callers arriving
  // while a fetch runs wait for it (or for their context) and share its token; a
  // failed fetch leaves the old token in place.
  errors::Result<std::string> GenerateJWT(const context::Context& ctx) override;

  // The token address ("https://proxy/v3/proxy/v2/device/identities/<id>/jwt").
  std::string Host() const { return host_.String(); }

 private:
  http::URL host_;
  std::string pathToCertificate_;
  std::shared_ptr<http::Client> client_;
  NowFunc now_;

  // Whether the error of a failed fetch came with an answer that could not be read.
  struct Fetched {
    errors::Result<Token> token;
    bool unreadable = false;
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
