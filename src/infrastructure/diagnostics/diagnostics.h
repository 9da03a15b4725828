// The checks a person runs from the local status page to find out why a camera
// does not reach the cloud: name resolution of the cloud's hosts from the agent,
// the camera's own ping of those hosts, whether the diagnostics package could be
// downloaded and would fit, and whether the stored device-user passwords still
// open the camera. Every call builds its lists anew and leaves nothing behind;
// nothing on the camera is changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/lookup/lookup.h"
#include "src/infrastructure/config/config.h"
#include "src/infrastructure/identitymanager/test_password.h"
#include "src/infrastructure/utils/file_checks.h"
#include "src/interface/devicerequester/devicerequester.h"

namespace vexo::infrastructure_diagnostics {

// Host or user name to its result text.
using Results = std::map<std::string, std::string>;

// Where the checks take their inputs; FromConfig gives the running system's.
struct Options {
  std::vector<std::string> pingServers;  // PING_TEST_SERVER_ADDRS
  std::string registrationHost;          // K3K_DEVICE_REGISTRATION_HOST
  std::function<errors::Result<config::CloudUrls>()> readCloudUrls;
  // The name check's resolver, run on a lookup's own thread; the system's when
  // empty.
  lookup::Blocking resolve;
  std::string flashLocation;  // FLASH_LOCATION; the secrets lie below it
  // The password probe; identitymanager::TestPassword at camera when empty.
  std::function<errors::Result<void>(const Context& ctx, const std::string& user, const std::string& password)>
      testPassword;
  identitymanager::CameraAccess camera;
  std::string downloadURL;  // DIAGNOSTICS_DOWNLOAD_URL
  // The download check's client: a deadline on the whole exchange and a ceiling
  // on what it takes from the server.
  std::chrono::nanoseconds downloadTimeout = std::chrono::seconds(15);
  uint32_t downloadMaxHeaderBytes = 64 * 1024;
  uint64_t downloadMaxBodyBytes = 64 * 1024;
  utils::DownloadReserve reserve;  // FLASH_RESERVE_MULTIPLIER, MEMORY_RESERVE_MULTIPLIER
  utils::SpaceSources space;

  static Options FromConfig(const config::Config& cfg);
};

// The hosts of the name check: the registry host, then the saved cloud hosts
// (left out when they cannot be read). An entry with a port gives its host part;
// each host once.
std::vector<std::string> dnsHosts(const Options& o);
// The ping servers first, then the same hosts as the name check.
std::vector<std::string> pingHosts(const Options& o);

// One lookup per host (lookup::Start), all at once: "OK", "No IPs Found", the
// resolver's error or the context's end. The lookups wait on threads of the
// lookup module's own and the caller waits for them, so a name server that does
// not answer holds no worker of any pool.
Results VelmoraDNSTest(const Context& ctx, const Options& o);

// The camera's answer per host and the summary: "OK", or "%d/%d Unavailable"
// counting the answers without "got response".
struct PingResult {
  Results results;
  std::string summary;
};
PingResult VapixPingTest(const Context& ctx, devicerequester::Requester& req, const Options& o);

// One pingEndpoint per host, at most 8 at a time (the caller and tasks of a task
// group), each host's answer or error text.
Results pingEndpoints(const Context& ctx, devicerequester::Requester& req, const std::vector<std::string>& hosts);
// One GET of axis-cgi/pingtest.cgi?ip=<host>, bounded to 10 s; the trimmed body.
errors::Result<std::string> pingEndpoint(const Context& ctx, devicerequester::Requester& req, const std::string& host);
std::string pingStatusFromResponses(const Results& results);

// HEAD of the download address and the room checks (flash included).
errors::Result<void> ACAPDownloadTest(const Context& ctx, const Options& o);

// Per user: "OK", "Invalid" (the camera refused the stored password) or "Error"
// (no readable password file); the failures joined, one per line.
struct SecretsResult {
  Results results;
  errors::Error err;
};
SecretsResult ValidateDeviceSecrets(const Context& ctx, const Options& o);

// Names of every directory below root (root included), depth first in lexical
// order, except those named "secrets". Symbolic links are not followed.
errors::Result<std::vector<std::string>> scanDirectory(const std::string& root);

}  // namespace vexo::infrastructure_diagnostics
