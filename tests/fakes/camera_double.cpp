/*
 * Matches each HTTP request to a scripted route, works out who sent it, and either runs the
 * route's handler or refuses with 401, 405 or 404. Serve drives this: it picks the route under
 * mu_, releases the lock, then calls Authenticate, which locks mu_ again. NewChallenge and
 * Authenticate work together through nonces_: a Digest answer counts only on a nonce issued here,
 * and with qop each accepted answer raises that nonce's count. Users, nonces and routes share mu_,
 * while opts_ and opaque_ keep the values the constructor gave them.
 */
#include "tests/fakes/camera_double.h"

#include <cstdio>

#include "tests/fakes/encoding.h"

namespace vexo::fakes {

namespace {

// key=value pairs of a Digest header, values quoted (commas allowed inside) or bare.
std::map<std::string, std::string> ParseParams(std::string_view s) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == ',' || s[i] == '\t')) ++i;
    size_t eq = s.find('=', i);
    // With no "=" left the scan ends, so a trailing name without a value is dropped.
    if (eq == std::string_view::npos) break;
    std::string key(s.substr(i, eq - i));
    while (!key.empty() && key.back() == ' ') key.pop_back();
    // Names are folded to lower case because Authenticate looks them up that way; values keep
    // their case.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    i = eq + 1;
    while (i < s.size() && s[i] == ' ') ++i;
    std::string val;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        // A backslash makes the next character literal, so a\"b inside quotes yields a"b instead
        // of ending at the inner quote.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        val += s[i++];
      }
      // Steps past the closing quote. If the quote was never closed, i ends one beyond the size,
      // which still stops the outer loop.
      ++i;
    } else {
      // A bare value runs to the next comma: "qop=auth, nc=00000001" gives "auth", and the comma
      // is skipped on the next turn.
      size_t end = s.find(',', i);
      if (end == std::string_view::npos) end = s.size();
      val = std::string(s.substr(i, end - i));
      while (!val.empty() && val.back() == ' ') val.pop_back();
      i = end;
    }
    // A repeated name keeps its last value.
    out[key] = val;
  }
  return out;
}

std::string NormalisePath(const std::string& p) { return (!p.empty() && p[0] == '/') ? p : "/" + p; }

}  // namespace

CameraDouble::CameraDouble() : CameraDouble(Options{}) {}

// The opaque value is drawn once per double, so Authenticate can compare against it without
// remembering each challenge.
CameraDouble::CameraDouble(Options opts) : opts_(std::move(opts)), opaque_(RandomHex(16)) {}

// server_ is declared before the log, the mutex and the routes, so they would be destroyed ahead
// of it; stopping here comes while all of them still exist.
CameraDouble::~CameraDouble() { Stop(); }

errors::Result<void> CameraDouble::Start() {
  // Application packages are uploaded whole.
  return server_.Start(DoubleServer::UploadOptions(
      opts_.addr, [this](http::ResponseWriter& w, http::Request& req) { Serve(w, req); }));
}

void CameraDouble::Stop() { server_.Stop(); }

std::string CameraDouble::Addr() const { return server_.Addr(); }
std::string CameraDouble::URL() const { return "http://" + Addr(); }

void CameraDouble::AddDigestUser(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lk(mu_);
  digest_users_[user] = password;
}

void CameraDouble::AddBasicUser(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lk(mu_);
  basic_users_[user] = password;
}

// Nonces already issued stay, but Authenticate looks the user up again on each request, so a
// removed user is refused even on a nonce used before.
void CameraDouble::RemoveUser(const std::string& user) {
  std::lock_guard<std::mutex> lk(mu_);
  digest_users_.erase(user);
  basic_users_.erase(user);
}

void CameraDouble::On(const std::string& method, const std::string& path, Answer answer, Access access) {
  On(method, path, [answer = std::move(answer)](http::ResponseWriter& w, http::Request&) { WriteAnswer(w, answer); },
     access);
}

// The matcher gets an empty handler because Serve only asks it whether the path fits and then
// calls r->handler itself. Older routes are not replaced but outranked, as Serve searches from the
// back.
void CameraDouble::On(const std::string& method, const std::string& path, http::Handler handler, Access access) {
  auto r = std::make_shared<Route>();
  r->method = method;
  r->path = NormalisePath(path);
  r->handler = std::move(handler);
  r->access = access;
  r->matcher.Handle(method, r->path, [](http::ResponseWriter&, http::Request&) {});
  std::lock_guard<std::mutex> lk(mu_);
  routes_.push_back(std::move(r));
}

// A request already being served keeps its route alive through its own shared_ptr. Users and
// nonces are untouched.
void CameraDouble::ClearRoutes() {
  std::lock_guard<std::mutex> lk(mu_);
  routes_.clear();
}

std::vector<std::string> CameraDouble::Routes() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r->method + " " + r->path);
  return out;
}

std::string CameraDouble::NewChallenge() {
  std::string nonce = RandomHex(16);
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Zero means not used yet, so the first accepted count must be at least 1.
    nonces_[nonce] = 0;
  }
  std::string v = "Digest realm=\"" + opts_.realm + "\", nonce=\"" + nonce + "\"";
  if (!opts_.algorithm.empty()) v += ", algorithm=" + opts_.algorithm;
  if (!opts_.qop.empty()) v += ", qop=\"" + opts_.qop + "\"";
  if (opts_.opaque) v += ", opaque=\"" + opaque_ + "\"";
  return v;
}

// Locks mu_ itself, so the caller must not hold it. Any failed check returns nullopt, with no hint
// of which one failed.
std::optional<std::pair<std::string, std::string>> CameraDouble::Authenticate(const http::Request& req) {
  std::string auth = req.header.Get("Authorization");
  if (auth.empty()) return std::nullopt;
  if (auto basic = req.BasicAuth()) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = basic_users_.find(basic->first);
    if (it != basic_users_.end() && it->second == basic->second) return std::make_pair(basic->first, "basic");
    return std::nullopt;
  }
  if (auth.size() < 7 || auth.compare(0, 7, "Digest ") != 0) return std::nullopt;
  auto p = ParseParams(std::string_view(auth).substr(7));
  std::lock_guard<std::mutex> lk(mu_);
  // Indexing p yields "" for a parameter that was not sent, so a missing one fails its comparison
  // instead of throwing.
  auto user = digest_users_.find(p["username"]);
  if (user == digest_users_.end()) return std::nullopt;
  if (p["realm"] != opts_.realm) return std::nullopt;
  // Compared with the whole request target, query included, so an answer made for one query is
  // refused on another.
  if (p["uri"] != req.request_uri) return std::nullopt;
  if (opts_.opaque && p["opaque"] != opaque_) return std::nullopt;
  std::string algorithm = p.count("algorithm") ? p["algorithm"] : "MD5";
  std::string expected_alg = opts_.algorithm.empty() ? "MD5" : opts_.algorithm;
  if (algorithm != expected_alg) return std::nullopt;
  auto nonce = nonces_.find(p["nonce"]);
  if (nonce == nonces_.end()) return std::nullopt;
  // When the challenge offered no qop, the answer must not carry one either.
  const std::string& qop = p["qop"];
  if (qop != opts_.qop) return std::nullopt;
  uint32_t nc = 0;
  if (!qop.empty()) {
    const std::string& nc_text = p["nc"];
    if (nc_text.size() != 8 || p["cnonce"].empty()) return std::nullopt;
    try {
      size_t used = 0;
      nc = static_cast<uint32_t>(std::stoul(nc_text, &used, 16));
      // Catches text whose parsing stops early, such as "0000001g", where only seven characters
      // are used.
      if (used != 8) return std::nullopt;
    } catch (...) {
      return std::nullopt;
    }
    // A count that does not grow is a replay.
    if (nc <= nonce->second) return std::nullopt;
  }
  std::string ha1 = MD5Hex(user->first + ":" + opts_.realm + ":" + user->second);
  // The session form folds both nonces into the first hash.
  if (algorithm == "MD5-sess") ha1 = MD5Hex(ha1 + ":" + p["nonce"] + ":" + p["cnonce"]);
  std::string ha2 = MD5Hex(req.method + ":" + p["uri"]);
  std::string want = qop.empty() ? MD5Hex(ha1 + ":" + p["nonce"] + ":" + ha2)
                                 : MD5Hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":" + qop +
                                          ":" + ha2);
  if (want != p["response"]) return std::nullopt;
  // Stored only once the response matched, so a wrong answer with count 1 does not use up count 1
  // for a right one.
  if (!qop.empty()) nonce->second = nc;
  return std::make_pair(user->first, "digest");
}

void CameraDouble::Serve(http::ResponseWriter& w, http::Request& req) {
  RecordedRequest rec = RecordOf(req);

  std::shared_ptr<Route> route;
  bool path_known = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Newest first, so a later registration shadows an earlier one.
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      auto m = (*it)->matcher.MatchRequest(req.method, req.url.path);
      if (m.matched) {
        route = *it;
        req.path_vars = m.vars;
        break;
      }
      // Remembers that some route fits the path under another method, which turns the final 404
      // into a 405.
      if (m.method_mismatch) path_known = true;
    }
  }
  // Runs for open routes too, so the log names the user there when valid credentials were sent.
  auto who = Authenticate(req);
  if (who) {
    rec.user = who->first;
    rec.auth_scheme = who->second;
  }
  StatusRecorder sr(w, [&](int status) {
    rec.status = status;
    log_.Add(rec);
  });
  // Only a matched route can ask for credentials; an unknown path or a wrong method gets 404 or
  // 405 without any.
  if (route && route->access == Access::Authenticated && !who) {
    sr.Headers().Set("WWW-Authenticate", NewChallenge());
    http::Error(sr, "401 Unauthorized", 401);
  } else if (route) {
    route->handler(sr, req);
  } else if (path_known) {
    http::Error(sr, "405 Method Not Allowed", 405);
  } else {
    http::Error(sr, "404 Not Found", 404);
  }
  sr.Finish();
}

}  // namespace vexo::fakes
