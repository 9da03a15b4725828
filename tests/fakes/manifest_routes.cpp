/*
 * One manifest text and its ETag are kept under mu_ and served by two routes, each with its own
 * override status. A request copies what it needs under the lock, releases it and then writes, so
 * a slow client never blocks a test that changes the script. The newer route also takes one-shot
 * replies from a queue, which win over its fixed status.
 */
#include "tests/fakes/manifest_routes.h"

#include <nlohmann/json.hpp>

namespace vexo::fakes {

namespace {

void WriteError(http::ResponseWriter& w, int status, const std::string& text, const std::string& retryAfter) {
  Answer a = Answer::Json(nlohmann::json{{"error", text}}.dump(), status);
  if (!retryAfter.empty()) a.header.Set("Retry-After", retryAfter);
  WriteAnswer(w, a);
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // The casts to uint8_t matter: where char is signed, a byte above 0x7f would otherwise be
    // sign-extended and spill into its neighbours' bits.
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One byte is left over: "M" is 0x4D0000 here, giving indexes 19 and 16, so "TQ==". Two left
  // over, as in "Ma", give "TWE=". Empty input reaches neither branch and returns "".
  if (i + 1 == data.size()) {
    uint32_t n = uint8_t(data[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

ManifestRoutes::ManifestRoutes(CloudDouble& cloud) {
  // The handlers capture this, so the object must outlive the requests served by the double.
  cloud.Mount("GET", cloud_paths::kManifestV3, [this](http::ResponseWriter& w, http::Request& r) { ServeV3(w, r); });
  cloud.Mount("GET", cloud_paths::kManifestV2, [this](http::ResponseWriter& w, http::Request& r) { ServeV2(w, r); });
}

void ManifestRoutes::SetManifest(std::string text, std::string etag) {
  std::lock_guard lk(mu_);
  text_ = std::move(text);
  etag_ = std::move(etag);
}

void ManifestRoutes::SetV3Status(int status, std::string error_text, std::string retry_after) {
  std::lock_guard lk(mu_);
  v3_status_ = status;
  v3_error_ = std::move(error_text);
  v3_retry_after_ = std::move(retry_after);
}

void ManifestRoutes::SetV2Status(int status, std::string error_text, std::string retry_after) {
  std::lock_guard lk(mu_);
  v2_status_ = status;
  v2_error_ = std::move(error_text);
  v2_retry_after_ = std::move(retry_after);
}

void ManifestRoutes::ScriptV3(std::vector<Reply> replies) {
  std::lock_guard lk(mu_);
  // Replaces whatever is left of an earlier script instead of adding to it.
  v3_script_.assign(replies.begin(), replies.end());
}

std::vector<std::chrono::steady_clock::time_point> ManifestRoutes::V3Arrivals() {
  std::lock_guard lk(mu_);
  return v3_arrivals_;
}

void ManifestRoutes::ServeV3(http::ResponseWriter& w, http::Request& req) {
  std::unique_lock lk(mu_);
  // Recorded under the same lock that takes the scripted reply, so the nth arrival belongs to the
  // nth reply when the script was set before the first request.
  v3_arrivals_.push_back(std::chrono::steady_clock::now());
  Reply reply{v3_status_, v3_error_, v3_retry_after_};
  if (!v3_script_.empty()) {
    // A scripted status of 0 serves the manifest even while the fixed status is an error.
    reply = std::move(v3_script_.front());
    v3_script_.pop_front();
  }
  if (reply.status != 0) {
    int status = reply.status;
    std::string text = reply.error_text, retryAfter = reply.retry_after;
    lk.unlock();
    WriteError(w, status, text, retryAfter);
    return;
  }
  std::string text = text_;
  std::string etag = etag_;
  lk.unlock();
  if (!etag.empty()) w.Headers().Set("ETag", etag);
  // The header is compared as one exact string, so a list of tags or "*" does not match. With an
  // empty ETag the answer is always the full text.
  if (!etag.empty() && req.header.Get("If-None-Match") == etag) {
    w.WriteHeader(304);
    return;
  }
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(text);
}

void ManifestRoutes::ServeV2(http::ResponseWriter& w, http::Request& req) {
  std::unique_lock lk(mu_);
  if (v2_status_ != 0) {
    int status = v2_status_;
    std::string text = v2_error_, retryAfter = v2_retry_after_;
    lk.unlock();
    WriteError(w, status, text, retryAfter);
    return;
  }
  std::string text = text_;
  lk.unlock();
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(nlohmann::json{{"manifest", Base64Encode(text)}}.dump());
}

}  // namespace vexo::fakes
