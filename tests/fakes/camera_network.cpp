/*
 * Serves two JSON APIs of the camera from one NetworkState, so a test can set the state, let the
 * code under test read or change it over HTTP, and read it back. Both routes lead to Serve, which
 * parses the body, lets a fixed answer for the method go first, and otherwise chooses a branch by
 * API and method. The reading branches build JSON from the state and the writing ones check their
 * parameters before changing it. One mutex guards the state and the fixed answers.
 */
#include "tests/fakes/camera_network.h"

namespace vexo::fakes {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json Reply(const json& req, const std::string& method) {
  ordered_json r;
  // A request without a version is answered as "1.0".
  r["apiVersion"] = req.value("apiVersion", "1.0");
  // The context is echoed as sent, whatever its JSON type, and left out when the request had none.
  if (req.contains("context")) r["context"] = req["context"];
  r["method"] = method;
  return r;
}

ordered_json ErrorReply(const json& req, const std::string& method, int code, const std::string& message) {
  ordered_json r = Reply(req, method);
  // The library reads a list of pairs that start with strings as an object, so this gives {"code":
  // ..., "message": ...}. Error replies carry this in place of "data".
  r["error"] = {{"code", code}, {"message", message}};
  return r;
}

std::string PrefixMask(int prefix) {
  // For 24, 1 << 8 is 256, less one is 255, and inverting gives 0xffffff00, printed as
  // 255.255.255.0. Zero is split off because shifting a 32-bit value by 32 is undefined, and
  // anything above 32 would make the shift count negative.
  uint32_t m = prefix <= 0 ? 0 : prefix >= 32 ? 0xffffffffu : ~((1u << (32 - prefix)) - 1);
  return std::to_string(m >> 24) + "." + std::to_string((m >> 16) & 255) + "." + std::to_string((m >> 8) & 255) +
         "." + std::to_string(m & 255);
}

}  // namespace

// The handlers capture this, so the object must stay alive for as long as the camera can still
// serve these routes. The first argument to Serve tells it which path was called.
CameraNetwork::CameraNetwork(CameraDouble& camera, CameraDouble::Access access) {
  camera.On("POST", "axis-cgi/ntp.cgi",
            http::Handler([this](http::ResponseWriter& w, http::Request& r) { Serve("ntp", w, r); }), access);
  camera.On("POST", "axis-cgi/network_settings.cgi",
            http::Handler([this](http::ResponseWriter& w, http::Request& r) { Serve("network", w, r); }), access);
}

// Replaces everything, including settings written by earlier requests. To change one field, take
// State(), edit the copy and set it again; a request arriving in between is overwritten.
void CameraNetwork::SetState(NetworkState s) {
  std::lock_guard lk(mu_);
  state_ = std::move(s);
}

NetworkState CameraNetwork::State() const {
  std::lock_guard lk(mu_);
  return state_;
}

// Keyed by method name alone, so the answer applies on both paths. While it is set, a
// configuration call with that name leaves the state as it was.
void CameraNetwork::SetAnswer(const std::string& method, std::optional<Answer> answer) {
  std::lock_guard lk(mu_);
  if (answer) {
    answers_[method] = std::move(*answer);
  } else {
    answers_.erase(method);
  }
}

// The caller must hold mu_, as Serve does; locking it here as well would deadlock, since the mutex
// is not recursive.
ordered_json CameraNetwork::NetworkInfoLocked() const {
  const NetworkState& s = state_;
  ordered_json resolver;
  resolver["useDhcpResolverInfo"] = s.useDhcpResolverInfo;
  resolver["nameServers"] = s.useDhcpResolverInfo ? s.dhcpNameServers : s.staticNameServers;
  resolver["staticNameServers"] = s.staticNameServers;
  ordered_json system;
  system["hostname"] = {{"useDhcpHostname", false}, {"hostname", s.hostname}, {"staticHostname", s.hostname}};
  system["resolver"] = resolver;
  ordered_json devices = ordered_json::array();
  // Without a device the reply still has the hostname and resolver, with "devices" as an empty
  // array.
  if (s.hasDevice) {
    ordered_json addrs = ordered_json::array();
    for (const auto& a : s.addresses) {
      addrs.push_back({{"address", a.address},
                       {"prefixLength", a.prefixLength},
                       {"origin", "static"},
                       {"scope", a.scope},
                       {"broadcast", a.scope == "global" ? PrefixMask(a.prefixLength) : ""}});
    }
    ordered_json ipv4;
    ipv4["enabled"] = s.ipv4Enabled;
    ipv4["configurationMode"] = "static";
    ipv4["linkLocalMode"] = "off";
    ipv4["addresses"] = addrs;
    ipv4["defaultRouter"] = s.defaultRouter;
    ipv4["staticDefaultRouter"] = s.defaultRouter;
    devices.push_back({{"name", "eth0"},
                       {"type", "wired"},
                       {"macAddress", s.macAddress},
                       {"link", {{"enabled", true}}},
                       {"IPv4", ipv4},
                       {"wired", ordered_json::object()}});
  }
  ordered_json data;
  data["system"] = system;
  data["devices"] = devices;
  return data;
}

void CameraNetwork::Serve(const std::string& api, http::ResponseWriter& w, http::Request& req) {
  // With exceptions turned off, malformed text gives a discarded value, which the next check
  // catches along with valid JSON that is not an object.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    // Nothing can be echoed from such a body, so the reply is built from an empty object and names
    // no method.
    WriteAnswer(w, Answer::Json(ErrorReply(json::object(), "", 4002, "JSON input error").dump()));
    return;
  }
  std::string method = body.value("method", "");
  // Held until the answer is written, so requests are handled one at a time and a read never sees
  // half of a change.
  std::lock_guard lk(mu_);
  if (auto it = answers_.find(method); it != answers_.end()) {
    WriteAnswer(w, it->second);
    return;
  }
  ordered_json out;
  NetworkState& s = state_;
  // Missing parameters become an empty object, which the setters then refuse for lacking their
  // list.
  const json params = body.contains("params") ? body["params"] : json::object();
  if (api == "ntp" && method == "getNTPInfo") {
    out = Reply(body, method);
    ordered_json client;
    client["enabled"] = s.ntpEnabled;
    client["NTSEnabled"] = false;
    client["serversSource"] = s.serversSource;
    client["maxSupportedStaticServers"] = 4;
    client["staticServers"] = s.staticServers;
    client["advertisedServers"] = s.advertisedServers;
    client["staticNTSKEServers"] = ordered_json::array();
    client["synced"] = s.synced;
    client["timeToNextSync"] = 60;
    client["timeOffset"] = 0.001;
    client["minpoll"] = 6;
    client["maxpoll"] = 10;
    out["data"] = {{"client", client}};
  } else if (api == "ntp" && method == "setNTPClientConfiguration") {
    // The list has to be present, as an array or null. A request refused here changes nothing.
    if (!params.is_object() || !params.contains("staticServers") ||
        !(params["staticServers"].is_array() || params["staticServers"].is_null())) {
      out = ErrorReply(body, method, 2003, "Invalid parameter");
    } else {
      // Fields that were not sent keep their current value.
      s.ntpEnabled = params.value("enabled", s.ntpEnabled);
      s.serversSource = params.value("serversSource", s.serversSource);
      // Null clears the list, just as an empty array does.
      s.staticServers = params["staticServers"].is_null() ? std::vector<std::string>{}
                                                          : params["staticServers"].get<std::vector<std::string>>();
      out = Reply(body, method);
      out["data"] = ordered_json::object();
    }
  } else if (api == "network" && method == "getNetworkInfo") {
    out = Reply(body, method);
    out["data"] = NetworkInfoLocked();
  } else if (api == "network" && method == "setResolverConfiguration") {
    if (!params.is_object() || !params.contains("staticNameServers") ||
        !(params["staticNameServers"].is_array() || params["staticNameServers"].is_null())) {
      out = ErrorReply(body, method, 2003, "Invalid parameter");
    } else {
      // Once this is false, the next getNetworkInfo reports the static list as the servers in
      // effect.
      s.useDhcpResolverInfo = params.value("useDhcpResolverInfo", s.useDhcpResolverInfo);
      s.staticNameServers = params["staticNameServers"].is_null()
                                ? std::vector<std::string>{}
                                : params["staticNameServers"].get<std::vector<std::string>>();
      out = Reply(body, method);
    }
  } else {
    // Also reached when a known method is sent to the other path, such as getNTPInfo to
    // network_settings.cgi.
    out = ErrorReply(body, method, 2002, "Method not supported");
  }
  WriteAnswer(w, Answer::Json(out.dump()));
}

}  // namespace vexo::fakes
