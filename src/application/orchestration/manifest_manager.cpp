#include "src/application/orchestration/manifest_manager.h"

#include <sys/stat.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>

#include "lib/httplib/network/retry_after.h"
#include "lib/platform/files/files.h"
#include "lib/platform/format/duration.h"
#include "lib/platform/format/format.h"
#include "lib/platform/strings/strings.h"
#include "lib/platform/texttemplate/template.h"
#include "src/infrastructure/template/manifest_client.h"
#include "src/logger/logger.h"

namespace vexo::orchestration {

namespace {

namespace tmpl = infrastructure_template;

// The architecture the agent is built for on the camera.
constexpr const char* kBuildArch = "arm64";

errors::Error DecodeError(const YAML::Node& n, std::string_view into) {
  return errors::Error::New(Sprintf("yaml: unmarshal errors:\n  line %d: cannot unmarshal %s into %s",
                                    n.Mark().line + 1, n.IsMap() ? "!!map" : n.IsSequence() ? "!!seq" : "!!str",
                                    std::string(into)));
}

errors::Result<std::map<std::string, std::string>> StringMap(const YAML::Node& n) {
  std::map<std::string, std::string> out;
  if (!n || n.IsNull()) return out;
  if (!n.IsMap()) return errors::Fail(DecodeError(n, "map[string]string"));
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) return errors::Fail(DecodeError(kv.first, "string"));
    const YAML::Node& v = kv.second;
    if (v && !v.IsNull() && !v.IsScalar()) return errors::Fail(DecodeError(v, "string"));
    out[kv.first.Scalar()] = (v && v.IsScalar()) ? v.Scalar() : "";
  }
  return out;
}

errors::Result<appSettings> DecodeSettings(const YAML::Node& n) {
  appSettings s;
  if (!n.IsMap()) return errors::Fail(DecodeError(n, "orchestration.appSettings"));
  if (auto g = n["global"]) {
    auto m = StringMap(g);
    if (!m) return errors::Fail(m.error());
    s.Global = std::move(*m);
  }
  if (auto c = n["channels"]; c && !c.IsNull()) {
    if (!c.IsMap()) return errors::Fail(DecodeError(c, "map[string]map[string]string"));
    for (const auto& kv : c) {
      if (!kv.first.IsScalar()) return errors::Fail(DecodeError(kv.first, "string"));
      auto m = StringMap(kv.second);
      if (!m) return errors::Fail(m.error());
      s.Channels[kv.first.Scalar()] = std::move(*m);
    }
  }
  return s;
}

bool EmptySettings(const YAML::Node& n) {
  if (!n || n.IsNull()) return true;
  if (n.IsMap() || n.IsSequence()) return n.size() == 0;
  return n.IsScalar() && n.Scalar().empty();
}

// The SHA-256 of a manifest text, in hex: what a failed text is known by.
std::string TextHash(std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), out, &len, EVP_sha256(), nullptr) != 1) return "";
  return strings::Hex(std::span(out, len));
}

}  // namespace

std::vector<std::string> convertGlobalSettingsToEnvVars(const std::string& app, const YAML::Node& settings) {
  std::vector<std::string> env;
  if (EmptySettings(settings)) return env;
  auto decoded = DecodeSettings(settings);
  if (!decoded) {
    logger::Warn("failed to decode app settings", {logger::String("app", app), logger::Err(decoded.error())});
    return env;
  }
  for (const auto& [k, v] : decoded->Global) env.push_back(Sprintf("%s=%s", k, v));
  for (const auto& [channel, values] : decoded->Channels) {
    for (const auto& [k, v] : values) env.push_back(Sprintf("%s=%s", k, v));
  }
  std::sort(env.begin(), env.end());
  return env;
}

void applyGlobalSettingsAsEnvVars(tmpl::EdgeManifest& m) {
  for (auto& [name, app] : m.Device.AcapYaml.Applications) {
    app.Environment = convertGlobalSettingsToEnvVars(name, app.Settings);
    logger::Debug("converted settings to env vars", {logger::String("app", name), logger::Strings("envVars", app.Environment)});
  }
}

manifest::Manifest edgeManifestToAppManifest(const tmpl::EdgeManifest& m) {
  manifest::Manifest out;
  for (const auto& [name, app] : m.Device.AcapYaml.Applications) {
    // The name becomes file names on flash; one that cannot be is left out, the rest go on.
    if (auto ok = manifest::CheckFileName(name); !ok) {
      logger::Error("skipping app with an unusable name", {logger::Err(ok.error())});
      continue;
    }
    manifest::App a;
    a.Name = name;
    a.ID = app.ServiceID;
    a.Version = app.Version;
    a.PullAddress = app.PullAddress;
    a.RestartOnEnvChange = app.RestartOnEnvChange;
    a.Environment = app.Environment;
    a.Settings = app.Settings;
    out.ACAPs.push_back(std::move(a));
  }
  // std::map keeps the names in ascending byte order already.
  return out;
}

ManifestManager::ManifestManager(std::string gatewayAPIHost, std::shared_ptr<identity::JWTProvider> jwtProvider,
                                 claims::Claims claims, ChannelIDSource channelIDs, Options opts)
    : gatewayAPIHost_(std::move(gatewayAPIHost)),
      claims_(std::move(claims)),
      jwtProvider_(std::move(jwtProvider)),
      channelIDs_(channelIDs ? std::move(channelIDs) : ChannelIDSource([] { return std::vector<std::string>(); })),
      manifestCacheFilePath_(files::CleanPath(opts.FlashLocation + "/orchestration/app_manifest.yaml")),
      callTimeout_(opts.CallTimeout),
      failedTextPause_(opts.FailedTextPause) {
  // A manifest may be far larger than a cloud JSON answer.
  constexpr uint64_t kMaxManifestBytes = 16 << 20;
  http::TransportOptions transport;
  transport.max_body_bytes = kMaxManifestBytes;
  executor_ = std::make_unique<network::Executor>(network::ExecutorOptions{.timeout = opts.RequestTimeout,
                                                                           .max_body_bytes = kMaxManifestBytes,
                                                                           .transport = std::move(transport),
                                                                           .token_refused = identity::HandBack(jwtProvider_)});
  if (auto r = initializeCache(); !r) logger::Warn("failed to initialize manifest cache", {logger::Err(r.error())});
  logger::Debug("manifest manager initialized", {logger::Strings("channelIDs", channelIDs_())});
}

ManifestManager::ManifestManager(std::string gatewayAPIHost, std::shared_ptr<identity::JWTProvider> jwtProvider,
                                 claims::Claims claims, std::vector<std::string> channelIDs, Options opts)
    : ManifestManager(std::move(gatewayAPIHost), std::move(jwtProvider), std::move(claims),
                      ChannelIDSource([ids = std::move(channelIDs)] { return ids; }), std::move(opts)) {}

std::unique_ptr<ManifestManager> NewManifestManager(std::string gatewayAPIHost,
                                                    std::shared_ptr<identity::JWTProvider> jwtProvider,
                                                    claims::Claims claims, ChannelIDSource channelIDs,
                                                    std::string flashLocation,
                                                    std::chrono::nanoseconds failedTextPause) {
  ManifestManager::Options opts;
  opts.FlashLocation = std::move(flashLocation);
  opts.FailedTextPause = failedTextPause;
  return std::make_unique<ManifestManager>(std::move(gatewayAPIHost), std::move(jwtProvider), std::move(claims),
                                           std::move(channelIDs), std::move(opts));
}

bool ManifestManager::cacheHasApps() const { return !manifestCache_.Device.AcapYaml.Applications.empty(); }

errors::Result<WantedApps> ManifestManager::GetManifest(const Context& ctx, const std::string& deviceID,
                                                        bool skipCache) {
  auto [cctx, cancel] = context::WithTimeout(ctx, std::chrono::duration_cast<context::Clock::duration>(callTimeout_));
  logger::Debug("getting manifest");
  auto r = getCloud(cctx, deviceID, skipCache);
  cancel();
  if (!r) return errors::Fail(Errorf("failed to generate manifest: %w", r.error()));
  return r;
}

errors::Result<WantedApps> ManifestManager::getCloud(const Context& ctx, const std::string& deviceID,
                                                     bool skipCache) {
  auto v3 = getCloudV3(ctx, deviceID);
  if (v3) return v3;
  // A busy gateway is not asked again at once by the older API: the next check
  // waits for its Retry-After.
  if (network::LeastWait(v3.error()) > std::chrono::nanoseconds::zero()) return v3;
  // The warning's "v2" and "v1" number the manager's two paths, newer and older,
  // as this line always has (operators and their tools match it, so the text
  // stays); the functions are named for the API each path asks: the gateway's
  // manifest v3 and v2.
  logger::Warn("manifest v2 API failed, falling back to v1", {logger::Err(v3.error())});
  return getCloudV2(ctx, deviceID, skipCache);
}

errors::Result<WantedApps> ManifestManager::getCloudV3(const Context& ctx, const std::string& deviceID) {
  auto token = jwtProvider_->GenerateJWT(ctx);
  if (!token) {
    auto served = fallbackToCache(ctx, token.error());
    if (!served) return errors::Fail(served.error());
    return WantedApps{std::move(*served), {}};
  }
  // The channel ids are read afresh: a list that came after start-up is asked
  // for from the next check on. An ETag is the answer of one query: with other
  // channels the request asks for the manifest whole. cacheHash_ takes the
  // answer's ETag whatever the outcome.
  std::vector<std::string> channels = channelIDs_();
  if (channels != lastChannelIDs_) cacheHash_.clear();
  lastChannelIDs_ = channels;
  auto text = tmpl::GetCloudManifestV3(ctx, *executor_, gatewayAPIHost_, deviceID, channels, *token, cacheHash_,
                                       &cacheHash_);
  if (!text) {
    // A gateway without the newer API sends the check to the older one, even with a
    // cloud text held: rendering that again would hide every later change.
    if (text.error().HttpStatus() == 404) return errors::Fail(text.error());
    // A busy gateway's wait goes with what the check gets, served or failed.
    auto served = fallbackToCache(ctx, text.error());
    if (!served) return errors::Fail(network::KeepRetryAfter(served.error(), text.error()));
    return WantedApps{std::move(*served), network::LeastWait(text.error())};
  }
  if (*text != responseCache_) {
    logger::Debug("cloud manifest changed");
    responseCache_ = *text;
  }
  auto rendered = renderEdgeManifest(ctx, *text);
  if (!rendered) {
    logger::Warn("failed to generate edge manifest, using cache", {logger::Err(rendered.error())});
    if (!cacheHasApps()) {
      return errors::Fail(Errorf("no manifest cache available from cloud or cache: %w", rendered.error()));
    }
  } else {
    updateManifestCache(std::move(*rendered));
  }
  // The manifest in use is the cache, which the conversion changes in memory only.
  applyGlobalSettingsAsEnvVars(manifestCache_);
  return WantedApps{edgeManifestToAppManifest(manifestCache_), {}};
}

errors::Result<manifest::Manifest> ManifestManager::fallbackToCache(const Context& ctx, const errors::Error& cause) {
  if (responseCache_.empty()) {
    if (!cacheHasApps()) return errors::Fail(Errorf("no manifest cache available from cloud or cache: %w", cause));
    logger::Warn("no valid cloud cache, using disk manifest");
    applyGlobalSettingsAsEnvVars(manifestCache_);
    return edgeManifestToAppManifest(manifestCache_);
  }
  // The last cloud text, rendered afresh so that the device's own data applies.
  auto rendered = renderEdgeManifest(ctx, responseCache_);
  if (!rendered) {
    logger::Warn("failed to generate edge manifest from cache, using disk", {logger::Err(rendered.error())});
    if (!cacheHasApps()) {
      return errors::Fail(Errorf("no manifest cache available from cloud or cache: %w", rendered.error()));
    }
    applyGlobalSettingsAsEnvVars(manifestCache_);
    return edgeManifestToAppManifest(manifestCache_);
  }
  applyGlobalSettingsAsEnvVars(*rendered);
  return edgeManifestToAppManifest(*rendered);
}

errors::Result<ManifestManager::EdgeManifest> ManifestManager::renderEdgeManifest(const Context& ctx,
                                                                                 const std::string& text) {
  const std::string hash = TextHash(text);
  const auto now = std::chrono::steady_clock::now();
  if (failed_ && failed_->hash == hash && now - failed_->at < failedTextPause_) {
    // The caller's one warning of this check carries this text.
    return errors::Fail(Errorf("manifest text %s is the one that failed to render %s ago, not rendered again until it "
                               "changes or %s have passed: %w",
                               hash.substr(0, 12),
                               format::DurationString(std::chrono::duration_cast<std::chrono::seconds>(now - failed_->at)),
                               format::DurationString(failedTextPause_), failed_->err));
  }
  auto rendered = tmpl::GenerateEdgeManifest(ctx, text, claims_, kBuildArch);
  if (!rendered) {
    // Only a bound makes the outcome certain: the same text spends the same
    // steps, values and text, and a render that ran out of time would again.
    // Any other failure (a stopped context, the device's data) may pass next time.
    if (rendered.error().As<texttemplate::LimitError>() != nullptr && !hash.empty()) {
      failed_ = FailedText{hash, now, rendered.error()};
    }
    return rendered;
  }
  if (failed_ && failed_->hash == hash) failed_.reset();
  // Refused whole, like a text that does not render: nothing of it reaches the
  // cache or the camera.
  if (const size_t n = rendered->Device.AcapYaml.Applications.size(); n > kMaxManifestApps) {
    return errors::Fail(
        errors::Error::New(Sprintf("manifest lists %d apps, more than the %d a device takes", n, kMaxManifestApps)));
  }
  return rendered;
}

void ManifestManager::updateManifestCache(EdgeManifest rendered) {
  manifestCache_ = std::move(rendered);
  if (auto r = persistCache(); !r) logger::Error("failed to persist manifest cache", {logger::Err(r.error())});
}

errors::Result<void> ManifestManager::persistCache() {
  logger::Debug("persisting manifest cache", {logger::String("path", manifestCacheFilePath_)});
  // The pull secret stays in memory only.
  EdgeManifest stored = manifestCache_;
  stored.Device.AcapPullSecret.clear();
  auto text = tmpl::EncodeEdgeManifest(stored);
  if (!text) return errors::Fail(Errorf("[ManifestManager.persistCache] Error marshaling manifest cache: %w", text.error()));
  // Written whole (temporary file, fsync, rename), so a crash never leaves a torn cache.
  if (auto w = files::WriteFileAtomic(manifestCacheFilePath_, *text, 0666); !w) {
    return errors::Fail(Errorf("[ManifestManager.persistCache] Error writing file %v: %w", manifestCacheFilePath_, w.error()));
  }
  return errors::Ok();
}

errors::Result<WantedApps> ManifestManager::getCloudV2(const Context& ctx, const std::string& deviceID,
                                                       bool skipCache) {
  auto token = jwtProvider_->GenerateJWT(ctx);
  if (!token) return errors::Fail(Errorf("unable to generate jwt to pull docker manifest: %w", token.error()));
  std::string text;
  std::chrono::nanoseconds busy{};
  auto fetched = tmpl::GetCloudManifestV2(ctx, *executor_, gatewayAPIHost_, deviceID, *token, cacheHash_, skipCache);
  if (!fetched) {
    logger::Warn("failed to get manifest from cloud, using cache", {logger::Err(fetched.error())});
    text = responseCache_;
    busy = network::LeastWait(fetched.error());
  } else {
    text = std::move(*fetched);
  }
  if (text != responseCache_) {
    logger::Debug("cloud manifest changed");
    responseCache_ = text;
  }
  // The failures below are worded afresh; a busy gateway's wait stays on them.
  const auto none = [&] {
    errors::Error err = errors::Error::New("no manifest available from cloud or cache");
    return errors::Fail(fetched ? err : network::KeepRetryAfter(std::move(err), fetched.error()));
  };
  if (text.empty() && !cacheHasApps()) return none();
  auto rendered = renderEdgeManifest(ctx, text);
  if (!rendered) {
    logger::Warn("failed to generate edge manifest, using cache", {logger::Err(rendered.error())});
    if (!cacheHasApps()) return none();
  } else {
    updateManifestCache(std::move(*rendered));
  }
  cacheHash_ = manifestCache_.Device.Hash;
  // The older path hands the environment on as rendered.
  return WantedApps{edgeManifestToAppManifest(manifestCache_), busy};
}

errors::Result<void> ManifestManager::initializeCache() {
  std::string dir = manifestCacheFilePath_.substr(0, manifestCacheFilePath_.rfind('/'));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    int e = errno;
    if (e != ENOENT) {
      return errors::Fail(Errorf("[ManifestManager.initializeCache] Failed to stat %v: %w", dir, files::PathError("stat", dir, e)));
    }
    if (auto made = files::MkdirAll(dir, 0777); !made) {
      return errors::Fail(Errorf("[ManifestManager.initializeCache] Failed to create directory %v: %w", dir, made.error()));
    }
    return errors::Ok();
  }
  auto text = files::ReadFile(manifestCacheFilePath_);
  if (!text) {
    return errors::Fail(Errorf("[ManifestManager.initializeCache] Failed to read cached manifest file %s: %w",
                               manifestCacheFilePath_, text.error()));
  }
  // A cache that does not decode whole counts as no cache.
  auto decoded = tmpl::DecodeEdgeManifest(*text);
  if (!decoded) {
    return errors::Fail(Errorf("[ManifestManager.initializeCache] Failed to unmarshal cached manifest: %w", decoded.error()));
  }
  manifestCache_ = std::move(*decoded);
  return errors::Ok();
}

}  // namespace vexo::orchestration
