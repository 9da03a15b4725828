// The camera double's time and network settings APIs: "axis-cgi/ntp.cgi"
// (getNTPInfo, setNTPClientConfiguration) and "axis-cgi/network_settings.cgi"
// (getNetworkInfo, setResolverConfiguration) over one scriptable state, so a
// setting written through one call reads back through the other. Any method's
// answer can be replaced by a fixed one (a malformed body, an error status).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/camera_double.h"

namespace vexo::fakes {

struct NetworkAddress {
  std::string address;
  int prefixLength = 24;
  std::string scope = "global";
};

struct NetworkState {
  // NTP client.
  bool ntpEnabled = true;
  std::string serversSource = "static";  // "static" or "DHCP"
  std::vector<std::string> staticServers = {"0.pool.ntp.org"};
  std::vector<std::string> advertisedServers;
  bool synced = true;
  // Resolver.
  bool useDhcpResolverInfo = true;
  std::vector<std::string> dhcpNameServers = {"192.168.0.1"};
  std::vector<std::string> staticNameServers;
  // The first network device.
  std::string hostname = "axis-b8a44f000000";
  std::string macAddress = "b8:a4:4f:00:00:00";
  bool ipv4Enabled = true;
  std::vector<NetworkAddress> addresses = {{"192.168.0.90", 24, "global"}};
  std::string defaultRouter = "192.168.0.1";
  bool hasDevice = true;
};

class CameraNetwork {
 public:
  explicit CameraNetwork(CameraDouble& camera, CameraDouble::Access access = CameraDouble::Access::Authenticated);

  void SetState(NetworkState s);
  NetworkState State() const;
  // A fixed answer for one method ("getNTPInfo", ...); nullopt gives the state's.
  void SetAnswer(const std::string& method, std::optional<Answer> answer);

 private:
  void Serve(const std::string& api, http::ResponseWriter& w, http::Request& req);
  nlohmann::ordered_json NetworkInfoLocked() const;

  mutable std::mutex mu_;
  NetworkState state_;
  std::map<std::string, Answer> answers_;
};

}  // namespace vexo::fakes
