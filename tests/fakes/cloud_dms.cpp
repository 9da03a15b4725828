/*
 * Plays three device management routes for tests: a device post, a capabilities post and a
 * channels query. A request first passes Arrived(), which notes its time and picks up a scripted
 * answer, then Authorized(), and only then is its body or count recorded. A bad token therefore
 * gets 401 even when an answer is scripted, while a scripted error still leaves the body recorded.
 */
#include "tests/fakes/cloud_dms.h"

namespace vexo::fakes {

namespace {
constexpr const char* kCapabilities = "/v1/device/{guid}/capabilities";
constexpr const char* kChannels = "/v1/device/{guid}/channels";

// The enum values 0 to 2 index times_, so a new route also needs a larger array.
size_t Index(DMSDouble::Route r) { return static_cast<size_t>(r); }
}  // namespace

DMSDouble::DMSDouble(CloudDouble& cloud, Options opts) : cloud_(cloud), opts_(std::move(opts)) {
  cloud_.Mount("POST", cloud_paths::kDmsDevice, [this](http::ResponseWriter& w, http::Request& req) {
    std::optional<Answer> scripted = Arrived(Route::Device);
    if (!Authorized(w, req)) return;
    {
      std::lock_guard lk(mu_);
      devices_.push_back(req.body);
    }
    WriteAnswer(w, scripted ? *scripted : Answer::Json("{}", 201));
  });
  cloud_.Mount("POST", kCapabilities, [this](http::ResponseWriter& w, http::Request& req) {
    std::optional<Answer> scripted = Arrived(Route::Capabilities);
    if (!Authorized(w, req)) return;
    {
      std::lock_guard lk(mu_);
      caps_.push_back(req.body);
    }
    WriteAnswer(w, scripted ? *scripted : Answer{204, "", "", {}});
  });
  cloud_.Mount("GET", kChannels, [this](http::ResponseWriter& w, http::Request& req) {
    std::optional<Answer> scripted = Arrived(Route::Channels);
    if (!Authorized(w, req)) return;
    Answer a;
    {
      std::lock_guard lk(mu_);
      ++channel_requests_;
      // The default body is read here, not in Arrived(), so a SetChannels() call in between still
      // takes effect.
      a = scripted ? *scripted : Answer::Json(opts_.channels);
    }
    WriteAnswer(w, a);
  });
}

// The time and the scripted answer are taken under one lock. A test woken by WaitFor() can thus
// change the script without affecting the request that woke it.
std::optional<Answer> DMSDouble::Arrived(Route r) {
  std::lock_guard lk(mu_);
  times_[Index(r)].push_back(Clock::now());
  arrived_.notify_all();
  switch (r) {
    case Route::Device:
      return device_answer_;
    case Route::Capabilities:
      return caps_answer_;
    case Route::Channels:
      return channels_answer_;
  }
  return std::nullopt;
}

// Writes the 401 itself, so the caller just returns on false. An empty token is refused without
// asking authorize, which runs without mu_ held.
bool DMSDouble::Authorized(http::ResponseWriter& w, const http::Request& req) {
  const std::string auth = req.header.Get("Authorization");
  std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
  bool ok = !token.empty() && (!opts_.authorize || opts_.authorize(token));
  if (!ok) WriteAnswer(w, Answer::Json("{\"error\":\"unauthorized\"}", 401));
  return ok;
}

void DMSDouble::ScriptDevice(std::optional<Answer> a) {
  std::lock_guard lk(mu_);
  device_answer_ = std::move(a);
}
void DMSDouble::ScriptCapabilities(std::optional<Answer> a) {
  std::lock_guard lk(mu_);
  caps_answer_ = std::move(a);
}
void DMSDouble::ScriptChannels(std::optional<Answer> a) {
  std::lock_guard lk(mu_);
  channels_answer_ = std::move(a);
}
void DMSDouble::SetChannels(std::string body) {
  std::lock_guard lk(mu_);
  opts_.channels = std::move(body);
}
std::vector<std::string> DMSDouble::Devices() const {
  std::lock_guard lk(mu_);
  return devices_;
}
std::vector<std::string> DMSDouble::Capabilities() const {
  std::lock_guard lk(mu_);
  return caps_;
}
int DMSDouble::ChannelRequests() const {
  std::lock_guard lk(mu_);
  return channel_requests_;
}
std::vector<DMSDouble::Clock::time_point> DMSDouble::Times(Route r) const {
  std::lock_guard lk(mu_);
  return times_[Index(r)];
}
// True means the requests arrived, not that they were answered: Devices() or Capabilities() may
// not hold the last body yet. Earlier arrivals count, so n is a total since construction.
bool DMSDouble::WaitFor(Route r, size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return arrived_.wait_for(lk, limit, [&] { return times_[Index(r)].size() >= n; });
}

}  // namespace vexo::fakes
