// The one client of every cloud peer: one request per call, with the limits of a
// cloud call (time, answer size) set here. CallWithStatus is the JSON call: a JSON
// body, the calling service named in "X-Velmora-Service", a 2xx answer decoded
// into the result and any other answer turned into the error of its "error" key.
// Do sends a request the caller prepared and hands back the answer whatever its
// status, for the calls whose statuses and texts are their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

// The limits of the client an Executor makes for itself.
struct ExecutorOptions {
  // Limit on the whole exchange; zero for none, so that the caller's context alone
  // bounds the call.
  std::chrono::nanoseconds timeout = kDefaultTimeout;
  // Largest answer body read into memory; a longer answer fails the call (0:
  // the transport's limit alone).
  uint64_t max_body_bytes = cloudvalue::kMaxJSONAnswerBytes;
  http::TransportOptions transport;
};

class Executor {
 public:
  // client may be null: a client with a 600-second time-out is made then.
  explicit Executor(std::shared_ptr<http::Client> client, std::string service_name = "");
  // A client of its own, made now with these limits.
  explicit Executor(ExecutorOptions opts);

  // headers, body and result may be null. A given header map is the request's
  // header map: it is changed (Content-Type, X-Velmora-Service) in place.
  Reply CallWithStatus(const Context& ctx, std::string_view method, std::string_view url, http::Header* headers,
                       const nlohmann::ordered_json* body, const Target& result);
  // Sends req as it is (no header added) and gives the answer of any status; the
  // error only when no answer came.
  errors::Result<http::Response> Do(http::Request& req);
  errors::Result<void> Call(const Context& ctx, std::string_view method, std::string_view url, http::Header* headers,
                            const nlohmann::ordered_json* body, const Target& result) {
    auto reply = CallWithStatus(ctx, method, url, headers, body, result);
    if (reply.Err) return errors::Fail(reply.Err);
    return {};
  }

 private:
  std::shared_ptr<http::Client> client_;
  std::string service_name_;
  // The largest answer body read into memory (a cloud JSON answer's unless the
  // options say otherwise; 0: the client's limit alone); a longer answer fails
  // the call and nothing of it is decoded.
  uint64_t max_body_bytes_ = cloudvalue::kMaxJSONAnswerBytes;
};

Executor NewExecutor(std::shared_ptr<http::Client> client);

}  // namespace vexo::network
