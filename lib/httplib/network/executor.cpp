/*
 * Sends HTTP requests through one client and turns the outcome into a reply of status and error.
 * Send builds its request from a Request value and also returns the response; CallWithStatus sends
 * an optional JSON body and passes the body of a 2xx answer to a decoder. Both go through Do,
 * which applies the body limit and reports a bearer token that was answered with 401. Failures
 * before sending and failures of the exchange both have status 0, but only the former set the
 * reply's last flag.
 */
#include "lib/httplib/network/executor.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>
#include <nlohmann/json.hpp>

#include "lib/httplib/network/retry_after.h"
#include "lib/httplib/response/response.h"
#include "lib/platform/format/format.h"
#include "lib/platform/gojson/gojson.h"

namespace vexo::network {

namespace {
constexpr char kServiceHeader[] = "X-Velmora-Service";
}  // namespace

std::string ServiceName(std::string_view pod_name) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t dash = pod_name.find('-');
    // Runs at least once, even for an empty name, so parts[0] below exists.
    parts.push_back(pod_name.substr(0, dash));
    if (dash == std::string_view::npos) break;
    pod_name.remove_prefix(dash + 1);
  }
  // Four or more parts keep the first three, so "a-b-c-d" gives "a-b-c"; with fewer, only the
  // first is kept, so "a-b-c" gives "a". An empty name gives an empty result.
  if (parts.size() > 3) return std::string(parts[0]) + "-" + std::string(parts[1]) + "-" + std::string(parts[2]);
  return std::string(parts[0]);
}

Executor::Executor(std::shared_ptr<http::Client> client, TokenRefused token_refused)
    : client_(std::move(client)), token_refused_(std::move(token_refused)) {
  // A client passed in keeps its own settings; the default timeout applies only to the one made
  // here.
  if (!client_) {
    http::ClientOptions opts;
    opts.timeout = kDefaultTimeout;
    client_ = std::make_shared<http::Client>(opts);
  }
}

Executor::Executor(ExecutorOptions opts)
    : max_body_bytes_(opts.max_body_bytes), token_refused_(std::move(opts.token_refused)) {
  http::ClientOptions co;
  co.timeout = opts.timeout;
  co.transport_options = std::move(opts.transport);
  client_ = std::make_shared<http::Client>(std::move(co));
}

errors::Result<http::Response> Executor::Do(http::Request& req) {
  // Zero leaves the limit that the request already has.
  if (max_body_bytes_ != 0) req.max_body_bytes = max_body_bytes_;
  // The token as it went out, whichever way the caller set it (the request's
  // token, its token source, a header map, its own options).
  std::string token;
  if (token_refused_) {
    constexpr std::string_view kBearer = "Bearer ";
    const std::string authorization = req.header.Get("Authorization");
    // "Bearer abc" gives "abc". Any other scheme leaves token empty, and then a 401 is not
    // reported.
    if (authorization.starts_with(kBearer)) token = authorization.substr(kBearer.size());
  }
  auto resp = client_->Do(req);
  // The callback runs before Do returns, so a caller that sees the 401 can rely on it having
  // finished.
  if (resp && resp->status_code == 401 && !token.empty()) token_refused_(token);
  return resp;
}

http::Header BearerHeader(std::string_view token) {
  http::Header h;
  http::SetBearer(h, token);
  return h;
}

Answer Executor::Send(const Context& ctx, Request call) {
  Answer out;
  std::string content_type;
  std::string data;
  // A JSON body wins over call.body when both are set, and the streaming source below is then
  // ignored too.
  if (call.json) {
    content_type = "application/json";
    data = std::move(*call.json);
  } else if (call.body) {
    content_type = std::move(call.body->content_type);
    data = std::move(call.body->data);
  }
  auto req = http::NewRequest(ctx, call.method, call.url, std::move(data));
  if (!req) {
    out.reply = {0, req.error(), false, true};
    return out;
  }
  if (!call.json && call.body && call.body->source) {
    req->body_source = std::move(call.body->source);
    req->content_length = call.body->content_length;
  }
  // The request carries exactly these headers, in this order.
  http::Header header;
  if (!content_type.empty()) header.Set("Content-Type", std::move(content_type));
  if (call.token) {
    // A fixed token wins, and token_source is not called then. The source is asked only after the
    // request was built, so a request that cannot be built costs no token; if the source fails,
    // nothing is sent.
    http::SetBearer(header, *call.token);
  } else if (call.token_source) {
    auto token = call.token_source();
    if (!token) {
      out.reply = {0, token.error(), false, true};
      return out;
    }
    http::SetBearer(header, *token);
  }
  for (const auto& [key, value] : call.header.Entries()) header.Add(key, value);
  req->header = std::move(header);
  // Runs last, on the complete request, and may still change its headers; Do therefore reads the
  // token from the request rather than from call.
  if (call.prepare) call.prepare(*req);

  auto resp = Do(*req);
  if (!resp) {
    out.reply = {0, resp.error(), false};
    return out;
  }
  const int status = resp->status_code;
  // A non-empty accept list replaces the 2xx rule instead of adding to it: with only 404 listed, a
  // 200 is an error.
  const bool ok = call.accept.empty() ? status >= 200 && status <= 299
                                      : std::find(call.accept.begin(), call.accept.end(), status) != call.accept.end();
  out.reply = {status, {}, true};
  if (!ok) {
    out.reply.Err = WithRetryAfter(errors::Error::New(Sprintf("unexpected status %s", resp->status)).WithHttpStatus(status),
                                   status, resp->header);
  }
  // The response is handed over for a refused status too, so the caller can still read its headers
  // and body.
  out.response = std::move(*resp);
  return out;
}

Reply Executor::CallWithStatus(const Context& ctx, std::string_view method, std::string_view url,
                               http::Header* headers, const nlohmann::ordered_json* body, const Target& result) {
  std::string payload;
  if (body != nullptr) {
    try {
      // Marshal may throw; the exception is turned into a reply here, so callers deal with one
      // kind of failure.
      payload = gojson::Marshal(*body);
    } catch (const std::exception& e) {
      return {0, Errorf("could not create request: %v", errors::Error::New(e.what())), false, true};
    }
  }
  auto req = http::NewRequest(ctx, std::string(method), url, payload);
  if (!req) return {0, Errorf("could not create request: %v", req.error()), false, true};

  http::Header local;
  // When the caller passes headers, the changes below are made in that object and remain there
  // after the call.
  http::Header& header = headers != nullptr ? *headers : local;
  if (body != nullptr) header.Set("Content-Type", "application/json");

  // Read on each call, not kept: one executor may serve calls of several tasks
  // at once, and the name is found once the environment holds it.
  const char* pod = std::getenv("K8S_POD_NAME");
  // A string_view must not be built from a null pointer, so an unset variable becomes "", which
  // gives no service name and adds no header.
  const std::string service = ServiceName(pod != nullptr ? pod : "");
  if (!service.empty()) {
    if (header.Has(kServiceHeader)) {
      // Appends to the names already present: "a" followed by service "b" is sent as "a,b".
      header.Set(kServiceHeader, header.Get(kServiceHeader) + "," + service);
    } else {
      header.Set(kServiceHeader, service);
    }
  }
  req->header = header;

  auto resp = Do(*req);
  if (!resp) return {0, Errorf("could not execute query: %v", resp.error())};

  int status = resp->status_code;
  if (status >= 200 && status <= 299) {
    if (!result) return {status, {}, true};
    auto decoded = result(resp->body);
    // A body that cannot be decoded keeps its 2xx status next to the error, so the status alone
    // does not prove success.
    return {status, decoded ? errors::Error{} : decoded.error(), true};
  }
  httplib_response::ErrorResponse parsed;
  auto decoded = Into(&parsed)(resp->body);
  // A failure answer whose body does not decode reports the decoding error, still with the real
  // status and the retry information from the headers.
  if (!decoded) return {status, WithRetryAfter(decoded.error(), status, resp->header), true};
  return {status, WithRetryAfter(errors::Error::New(parsed.Error), status, resp->header), true};
}

}  // namespace vexo::network
