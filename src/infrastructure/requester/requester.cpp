/*
 * Builds a request, sends it with the credentials of the secrets function and judges the answer by
 * status and content type. Request runs NewRequest, Do and JudgeAnswer in that order, and a
 * failure in either of the first two ends the call without an answer. Two clients are kept between
 * calls: a plain one, made once, for Basic or no credentials, and a digest one, made anew when the
 * user or password changes. JoinURL and JudgeAnswer use no object state, so other requesters can
 * share them.
 */
#include "src/infrastructure/requester/requester.h"

#include <pugixml.hpp>

#include <stdexcept>

#include "lib/camlib/digest/digest.h"
#include "lib/httplib/cloudvalue/cloudvalue.h"
#include "lib/platform/memory/memory.h"
#include "lib/platform/xml/xml.h"
#include "lib/platform/format/format.h"
#include "src/interface/httperror/httperror.h"
#include "src/logger/logger.h"
#include "src/util/transport.h"

namespace vexo::requester {

namespace {

// Finds the part anywhere, so "application/json; charset=utf-8" counts as JSON.
bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// path.Join: the non-empty elements joined with "/" and cleaned; "" when none.
std::string JoinClean(const std::vector<std::string_view>& elems) {
  std::string joined;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  // Returned before cleaning, so "nothing to join" stays "" and does not become ".".
  if (joined.empty()) return "";
  return http::PathClean(joined);
}

// None when the target accepts this success status, else the UnexpectedStatus error.
errors::Error statusAccepted(int status, const Target& target) {
  // 0 means that the target names no status of its own. With 200 named, a 202 is refused here
  // although it is a success.
  const int only = target.AcceptedStatus();
  if (only == 0 || status == only) return {};
  // The payload carries the status inside the error, so callers can recognise this case without
  // reading the text.
  return errors::Error::WithPayload(Sprintf("unexpected status code %d", status),
                                    devicerequester::UnexpectedStatusCode{status});
}

}  // namespace

// Throws when the settings hold no URL; NewRequester runs Sanitize first and returns an error
// instead. An empty secret_func_ is kept as it is and means sending without credentials.
Requester::Requester(config::BackendConfig cfg)
    : base_url_(cfg.URL ? *cfg.URL : throw std::invalid_argument("requester without URL")),
      timeout_(cfg.Timeout),
      secret_func_(std::move(cfg.SecretFunc)),
      secret_invalidator_func_(std::move(cfg.SecretInvalidatorFunc)),
      is_dynamic_creds_(cfg.IsDynamicCreds),
      enable_https_support_(cfg.EnableHTTPSSupport) {
  // A no-op stands in for a missing invalidator, so Request can call it without a check.
  if (!secret_invalidator_func_) secret_invalidator_func_ = [](const Context&) {};
}

errors::Result<std::shared_ptr<Requester>> NewRequester(config::BackendConfig cfg) {
  if (auto valid = cfg.Sanitize(); !valid) return errors::Fail(Errorf("invalid configuration: %w", valid.error()));
  return std::make_shared<Requester>(std::move(cfg));
}

// The parts are appended to the base's path and never replace it: base path "/api" with "v1" and
// "config" gives "/api/v1/config".
std::string JoinURL(const http::URL& base, const std::vector<std::string>& parts) {
  std::vector<std::string_view> views(parts.begin(), parts.end());
  std::string joined = JoinClean(views);
  http::URL u = base;
  std::string path = JoinClean({base.path, joined});
  if (path == ".") path.clear();
  // With no base path, "t/config" would follow the host directly; the slash makes it "/t/config".
  if (!path.empty() && path.front() != '/') path.insert(path.begin(), '/');
  u.path = path;
  // The copied raw_path belongs to the base's old path and would not match the new one.
  u.raw_path.clear();
  return u.String();
}

std::string Requester::URL(const std::vector<std::string>& parts) const { return JoinURL(base_url_, parts); }

errors::Result<http::Request> Requester::NewRequest(const Context& ctx, std::string_view method,
                                                    std::string_view url, const std::optional<Body>& body,
                                                    const RequestOptions& opts) {
  interface_options::Payload payload;
  if (body) {
    auto built = body->Request();
    if (!built) return errors::Fail(built.error());
    payload = std::move(*built);
  }
  auto req = http::NewRequest(ctx, std::string(method), url, std::move(payload.data));
  if (!req) return errors::Fail(req.error());
  // A body with a source is streamed, so its length has to be passed along with it.
  if (payload.source) {
    req->body_source = std::move(payload.source);
    req->content_length = payload.content_length;
  }
  if (!payload.content_type.empty()) req->header.Add("Content-Type", payload.content_type);
  req->max_body_bytes = cloudvalue::kMaxCameraAnswerBytes;
  // Options come last and in the caller's order, so they can still change the content type and the
  // other values set above.
  for (const auto& opt : opts) opt.Apply(*req);
  return req;
}

std::shared_ptr<http::Client> Requester::plainClient() {
  // Concurrent first calls make one client and wait for it. client_ is not assigned again
  // afterwards, so it is read without a lock.
  std::call_once(client_once_, [this] {
    http::ClientOptions opts;
    opts.timeout = timeout_;
    opts.transport = util::VapixTransport(enable_https_support_);
    client_ = std::make_shared<http::Client>(std::move(opts));
  });
  return client_;
}

// Usually a shared lock is enough, as the credentials seldom differ from those of the cached
// client.
std::shared_ptr<http::Client> Requester::getDigestClient(const std::string& user, const std::string& password) {
  {
    std::shared_lock lock(digest_client_mu_);
    if (digest_client_ && digest_username_ == user && digest_password_ == password) return digest_client_;
  }
  std::unique_lock lock(digest_client_mu_);
  // Checked again because another thread may have made this client between the release of the
  // shared lock and the taking of this one.
  if (digest_client_ && digest_username_ == user && digest_password_ == password) return digest_client_;
  http::ClientOptions opts;
  opts.timeout = timeout_;
  opts.transport = std::make_shared<digest::Transport>(user, password, util::VapixTransport(enable_https_support_));
  // A request still running on the replaced client keeps it alive through its own shared pointer.
  digest_client_ = std::make_shared<http::Client>(std::move(opts));
  digest_username_ = user;
  digest_password_ = password;
  return digest_client_;
}

errors::Result<http::Response> Requester::Do(http::Request& req) {
  std::shared_ptr<http::Client> client = plainClient();
  if (secret_func_) {
    // Fetched on every send, so changed credentials take effect with the next request.
    auto creds = secret_func_(req.ctx);
    if (!creds) return errors::Fail(Errorf("failed to get device username and password %w", creds.error()));
    // Dynamic credentials go as Basic on the plain client; fixed ones need the client whose
    // transport does Digest.
    if (is_dynamic_creds_) {
      req.SetBasicAuth(creds->User, creds->Password);
    } else {
      client = getDigestClient(creds->User, creds->Password);
    }
  }
  auto resp = client->Do(req);
  if (!resp) {
    // Once the context has ended, its error is reported in place of whatever the client made of
    // the interruption.
    if (req.ctx.Done()) return errors::Fail(req.ctx.Err());
    return errors::Fail(resp.error());
  }
  return resp;
}

Reply Requester::Request(const Context& ctx, std::string_view method, std::string_view url,
                         const std::optional<Body>& body, const Target& target, const RequestOptions& opts) {
  auto req = NewRequest(ctx, method, url, body, opts);
  // By position: no status, the error, not answered, unbuilt.
  if (!req) return {0, Errorf("unable to create request: %w", req.error()), false, true};
  size_t kept = 0;
  Reply reply{0, {}, true};
  {
    auto resp = Do(*req);
    if (!resp) return {0, Errorf("request failed: %w", resp.error())};

    const int status = resp->status_code;
    // Reports the refused credentials to their source; this request is not repeated, and its
    // answer is judged as usual.
    if (status == 401 || status == 403) secret_invalidator_func_(req->ctx);
    reply.Status = status;
    reply.Err = JudgeAnswer(status, *resp, target);
    // Capacity and not size, as this is the memory the buffer occupies. It is read after the
    // judging, which may have moved the body out, and the inner block frees the response before
    // AfterFree runs.
    kept = resp->body.capacity();  // none when the target took the body
  }
  memory::AfterFree(kept);
  return reply;
}

errors::Error JudgeAnswer(int status, http::Response& resp, const Target& target) {
  // Comes before the status check, so a Raw target receives the body of a 503 too, and receives it
  // even when the status is then refused.
  if (std::string* raw = target.RawBody()) {
    *raw = std::move(resp.body);
    return statusAccepted(status, target);
  }
  if (status < 200 || status >= 400) return httperror::NewHTTPError(status, resp.body);
  if (target.Empty()) return statusAccepted(status, target);

  const std::string content_type = resp.header.Get("Content-Type");
  // An answer without a Content-Type is taken for JSON.
  if (content_type.empty() || Contains(content_type, "application/json")) {
    errors::Result<void> decoded = target.JSONDecoder()
                                       ? target.JSONDecoder()(resp.body)
                                       : errors::Fail(errors::Error::New("the target takes no JSON"));
    if (!decoded) return Errorf("decoding json response payload failed: %w", decoded.error());
  } else if (Contains(content_type, "xml")) {
    // The document points into resp.body, which parsing modifies, so the body must outlive it and
    // cannot be read as text afterwards.
    pugi::xml_document doc;
    errors::Error err;
    // The body is parsed where it lies: the answer may be megabytes.
    auto loaded = xml::LoadInPlace(doc, resp.body);
    if (!loaded) {
      err = loaded.error();
    } else if (!*loaded) {
      err = errors::Error::New(loaded->description());
    } else if (!doc.document_element()) {
      // Input that parses but has no root element counts as a failure.
      err = errors::Error::New("EOF");
    } else if (!target.XMLDecoder()) {
      err = errors::Error::New("the target takes no XML");
    } else if (auto r = target.XMLDecoder()(doc.document_element()); !r) {
      err = r.error();
    }
    if (err) return Errorf("decoding xml response payload failed: %w", err);
  } else if (Contains(content_type, "text/plain") || Contains(content_type, "text/html")) {
    if (!target.TextParser()) {
      // Most often an error page of a proxy or portal in place of the service.
      return errors::Error::New(Sprintf("unexpected %s answer of %d bytes where JSON or XML was expected",
                                        content_type, resp.body.size()));
    }
    target.TextParser()(resp.body);
  } else {
    // An unknown type is only logged: the target stays unfilled, and the status alone decides the
    // result.
    logger::Error("unknown response format", {logger::String("contentType", content_type)});
  }
  // Judged after decoding, so the caller has the decoded value even when the status is not the one
  // named.
  return statusAccepted(status, target);
}

PeekedCredentials Requester::PeekCredentials(const Context& ctx) const {
  PeekedCredentials out;
  out.IsDynamic = is_dynamic_creds_;
  // Do sends without credentials in this case, but here there is nothing to return, so it is an
  // error.
  if (!secret_func_) {
    out.Err = errors::Error::New("failed to get device username and password: no credential source");
    return out;
  }
  auto creds = secret_func_(ctx);
  if (!creds) {
    out.Err = Errorf("failed to get device username and password: %w", creds.error());
    return out;
  }
  out.User = creds->User;
  out.Password = creds->Password;
  return out;
}

}  // namespace vexo::requester
