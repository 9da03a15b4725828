// Which apps the cloud wants on this device. Each check fetches the manifest text
// from the cloud's API gateway (the newer API first, the older one as fallback),
// renders it on the device into an edge manifest, turns each app's settings into
// its environment and returns the wanted apps sorted by name. The last cloud text
// is kept in memory and the last rendered edge manifest also on flash, so a check
// can go on when the cloud is out of reach or its text does not render; only when
// neither yields an edge manifest does the check fail (so no app is removed for
// want of a manifest). A text that failed by one of the render's own bounds
// (steps, deadline, value budget, text length) would fail the same way at every
// check: it is remembered by its hash and not rendered again until the text
// changes or FailedTextPause has passed since it failed.
//
// Used by the orchestration loop's task alone, one call at a time: no locks.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/httplib/network/executor.h"
#include "src/infrastructure/manifest/app.h"
#include "src/infrastructure/template/edge_manifest.h"
#include "src/interface/claims/claims.h"
#include "src/interface/identity/identity.h"

namespace vexo::orchestration {

// The decoded settings node of one app.
struct appSettings {
  std::map<std::string, std::string> Global;                               // "global"
  std::map<std::string, std::map<std::string, std::string>> Channels;      // "channels"
};

// The most apps one manifest may list: far above what a camera runs.
inline constexpr size_t kMaxManifestApps = 1000;

// One GetManifest's answer: the wanted apps, and the Retry-After of the busy
// gateway answer this very call met (zero when none) when a cached manifest
// served in its place. A call that fails carries the wait on its error.
struct WantedApps : manifest::Manifest {
  std::chrono::nanoseconds RetryAfter{};
};

// What an orchestration check needs of the manifest manager.
class ManifestSource {
 public:
  virtual ~ManifestSource() = default;
  virtual errors::Result<WantedApps> GetManifest(const Context& ctx, const std::string& deviceID, bool skipCache) = 0;
};

// Where the manager reads the device's DMS channel ids, at each newer-API
// request: the channel list that start-up read, or one that came later.
using ChannelIDSource = std::function<std::vector<std::string>()>;

class ManifestManager : public ManifestSource {
 public:
  struct Options {
    // The flash data directory; the cache file is <it>/orchestration/app_manifest.yaml.
    std::string FlashLocation;
    // Limit of one newer-API request, and of one whole GetManifest call.
    std::chrono::nanoseconds RequestTimeout{std::chrono::seconds(30)};
    std::chrono::nanoseconds CallTimeout{std::chrono::seconds(120)};
    // How long a text that failed by a render bound is not rendered again (the
    // orchestrator's longest back-off, ORCHESTRATOR_MAX_FREQUENCY).
    std::chrono::nanoseconds FailedTextPause{std::chrono::seconds(1800)};
  };

  ManifestManager(std::string gatewayAPIHost, std::shared_ptr<identity::JWTProvider> jwtProvider, claims::Claims claims,
                  ChannelIDSource channelIDs, Options opts);
  // With a fixed list of channel ids.
  ManifestManager(std::string gatewayAPIHost, std::shared_ptr<identity::JWTProvider> jwtProvider, claims::Claims claims,
                  std::vector<std::string> channelIDs, Options opts);

  // The wanted apps, or "failed to generate manifest: %w".
  errors::Result<WantedApps> GetManifest(const Context& ctx, const std::string& deviceID, bool skipCache) override;

 private:
  using EdgeManifest = infrastructure_template::EdgeManifest;

  errors::Result<WantedApps> getCloud(const Context& ctx, const std::string& deviceID, bool skipCache);
  // The v3 manifest (the newer API), with the last cloud text or the cache in
  // its place when the gateway fails.
  errors::Result<WantedApps> getCloudV3(const Context& ctx, const std::string& deviceID);
  errors::Result<manifest::Manifest> fallbackToCache(const Context& ctx, const errors::Error& cause);
  // GenerateEdgeManifest with the claims and the build architecture; a manifest
  // listing more than kMaxManifestApps apps fails.
  errors::Result<EdgeManifest> renderEdgeManifest(const Context& ctx, const std::string& text);
  void updateManifestCache(EdgeManifest rendered);
  errors::Result<void> persistCache();
  // The v2 manifest (the older API), taken when the gateway has no v3.
  errors::Result<WantedApps> getCloudV2(const Context& ctx, const std::string& deviceID, bool skipCache);
  errors::Result<void> initializeCache();
  bool cacheHasApps() const;

  std::string cacheHash_;
  std::string gatewayAPIHost_;
  claims::Claims claims_;
  std::shared_ptr<identity::JWTProvider> jwtProvider_;
  ChannelIDSource channelIDs_;
  std::vector<std::string> lastChannelIDs_;  // those of the last newer-API request
  std::string responseCache_;
  EdgeManifest manifestCache_;
  std::string manifestCacheFilePath_;
  std::unique_ptr<network::Executor> executor_;
  std::chrono::nanoseconds callTimeout_;
  // The text that last failed by a render bound: its hash, when, and its error.
  struct FailedText {
    std::string hash;
    std::chrono::steady_clock::time_point at;
    errors::Error err;
  };
  std::optional<FailedText> failed_;
  std::chrono::nanoseconds failedTextPause_;
};

// The manager with its cache under flashLocation (FLASH_LOCATION).
std::unique_ptr<ManifestManager> NewManifestManager(std::string gatewayAPIHost,
                                                    std::shared_ptr<identity::JWTProvider> jwtProvider,
                                                    claims::Claims claims, ChannelIDSource channelIDs,
                                                    std::string flashLocation,
                                                    std::chrono::nanoseconds failedTextPause = std::chrono::seconds(1800));

// Replaces every application's environment by its settings as "KEY=value" entries
// (global ones and every channel's, channel ids dropped), sorted.
void applyGlobalSettingsAsEnvVars(infrastructure_template::EdgeManifest& m);
std::vector<std::string> convertGlobalSettingsToEnvVars(const std::string& app, const YAML::Node& settings);
// One App per application, sorted by name; apps whose name cannot be a file name
// are left out with an error logged.
manifest::Manifest edgeManifestToAppManifest(const infrastructure_template::EdgeManifest& m);

}  // namespace vexo::orchestration
