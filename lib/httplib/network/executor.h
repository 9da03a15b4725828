// The one client of every cloud peer: one request per call, with the limits of a
// cloud call (time, answer size) set here. CallWithStatus is the JSON call: a JSON
// body, the calling service named in "X-Velmora-Service", a 2xx answer decoded
// into the result and any other answer turned into the error of its "error" key.
// Send is the call whose texts are the caller's own: it adds the bearer token,
// judges the status (any 2xx, or the statuses the call names) and hands back the
// answer, so that the caller words each failure itself.
//
// "No answer" reads as it does from the camera requester: Reply::Status 0 with
// Answered false.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/httplib/cloudvalue/cloudvalue.h"
#include "lib/httplib/network/json_decode.h"
#include "lib/httplib/network/reply.h"
#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/http/client.h"
#include "lib/platform/http/http.h"

namespace vexo::network {

// The service name from a pod name: its first three dash-separated parts when it
// has more than three, else its first part ("" for "").
std::string ServiceName(std::string_view pod_name);

// The client's time-out when the caller names none.
inline constexpr std::chrono::seconds kDefaultTimeout{600};
// A client with no time-out of its own: the caller's context alone bounds a call.
inline constexpr std::chrono::nanoseconds kNoTimeout{0};

// Told the token of a request the cloud answered 401 (its "Authorization:
// Bearer" value as sent): a token cache drops it, so that the next request asks
// for a new one. Called once per such answer, on the calling thread.
using TokenRefused = std::function<void(const std::string& token)>;

// The limits of the client an Executor makes for itself, written with designated
// initializers (`{.timeout = kNoTimeout, .token_refused = ...}`): a field left
// out keeps the default stated here.
struct ExecutorOptions {
  // Limit on the whole exchange; kNoTimeout for none, so that the caller's
  // context alone bounds the call.
  std::chrono::nanoseconds timeout = kDefaultTimeout;
  // Largest answer body read into memory; a longer answer fails the call (0:
  // the transport's limit alone).
  uint64_t max_body_bytes = cloudvalue::kMaxJSONAnswerBytes;
  http::TransportOptions transport{};
  // Where a refused token goes back to; none: a 401 is only the call's failure.
  TokenRefused token_refused{};
};

// A header map that holds "Authorization: Bearer <token>": the access token or
// the registry token of a cloud call.
http::Header BearerHeader(std::string_view token);

// One request of Send.
struct Request {
  std::string method = "GET";
  std::string url{};
  // Sent as "Authorization: Bearer <token>" (the access token or the registry
  // token); no such header when absent.
  std::optional<std::string> token{};
  // When token is absent: asked for the token once the request is built (a token
  // signed for each request). Its failure is the request's (Unbuilt), and nothing
  // is sent.
  std::function<errors::Result<std::string>()> token_source{};
  // Further headers, sent after the authorization.
  http::Header header{};
  // A JSON text sent as the body with "Content-Type: application/json"; no body
  // and no content type when absent.
  std::optional<std::string> json{};
  // In place of json, a body of any type (a requester's body option): sent whole
  // or streamed, with its content type when it names one.
  std::optional<http::Payload> body{};
  // The statuses that count as success; empty: any 2xx.
  std::vector<int> accept{};
  // Applied last to the built request: the caller's own request options (a query
  // parameter, a header that replaces one above).
  std::function<void(http::Request&)> prepare{};
};

// What Send gives. reply.Unbuilt: the request could not be built (reply.Err is
// that failure); !reply.Answered: nothing answered (reply.Err is the transport's
// failure as it is); otherwise reply.Err is set when the status is not one of
// the call's, and response is the answer (any status).
struct Answer {
  Reply reply;
  http::Response response;
};

class Executor {
 public:
  // client may be null: a client with a 600-second time-out is made then.
  explicit Executor(std::shared_ptr<http::Client> client, TokenRefused token_refused = {});
  // A client of its own, made now with these limits.
  explicit Executor(ExecutorOptions opts);

  // headers, body and result may be null. A given header map is the request's
  // header map: it is changed (Content-Type, X-Velmora-Service) in place.
  Reply CallWithStatus(const Context& ctx, std::string_view method, std::string_view url, http::Header* headers,
                       const nlohmann::ordered_json* body, const Target& result);
  // Builds and sends req on ctx (no service header) and judges its status.
  Answer Send(const Context& ctx, Request req);

 private:
  // Sends req with the executor's answer limit; a 401 to a request that
  // carried a bearer token hands that token back.
  errors::Result<http::Response> Do(http::Request& req);

  std::shared_ptr<http::Client> client_;
  // The largest answer body read into memory (a cloud JSON answer's unless the
  // options say otherwise; 0: the client's limit alone); a longer answer fails
  // the call and nothing of it is decoded.
  uint64_t max_body_bytes_ = cloudvalue::kMaxJSONAnswerBytes;
  TokenRefused token_refused_;
};

}  // namespace vexo::network
