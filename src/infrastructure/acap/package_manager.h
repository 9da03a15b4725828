// The agent's handle on the camera's application manager: lists the installed
// ACAP applications, starts, stops and removes them, downloads packages from their
// pull addresses onto the SD card and installs them by uploading the file to the
// camera. Packages are streamed both ways, so memory use does not grow with the
// package size.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/http/client.h"
#include "src/infrastructure/manifest/app.h"
#include "src/infrastructure/packagehost/packagehost.h"
#include "src/infrastructure/utils/file_checks.h"
#include "src/interface/devicerequester/devicerequester.h"

namespace vexo::acap {

// One "application" element of the camera's listing (its attributes).
struct ACAPApplicationInfo {
  std::string Name;
  std::string NiceName;
  std::string Vendor;
  std::string Version;
  std::string Status;
  std::string ConfigurationPage;
};

// The listing: root element "reply" holding "application" elements.
struct ACAPApplications {
  std::vector<ACAPApplicationInfo> AppInfo;

  // One App per element, in document order, with Name, Version, Status and Vendor.
  std::vector<manifest::App> ToAPPs() const;
};
// Reads the listing; another root element fails.
errors::Result<ACAPApplications> DecodeACAPApplications(const pugi::xml_node& root);

// The camera's plain-text answer to an upload: "OK", or "Error: <code>".
struct TextUploadResponse {
  bool Success = false;
  int ErrorCode = 0;
  void Callback(std::string_view body);
};

// The check before a download (the file must fit in flash, memory and on the
// card): given the download client, the address and whether flash is checked.
using VerifyDownloadFunc =
    std::function<errors::Result<void>(const Context& ctx, http::Client& client, const std::string& url,
                                       bool check_flash)>;

struct Options {
  // The download folder on the SD card (see DownloadDirectory).
  std::string LocalDirectory;
  // The authenticated camera requester.
  std::shared_ptr<devicerequester::Requester> Requester;
  // Lets pull addresses be plain http, or https without certificate checks.
  bool AllowInsecurePullAddress = false;
  // Replaces the check before every download (utils::VerifyFileForDownload with
  // Reserve and Space, which also learns the length HEAD announces).
  VerifyDownloadFunc VerifyFileForDownload;
  utils::DownloadReserve Reserve;
  // Where the room figures come from; the card's is read for LocalDirectory.
  utils::SpaceSources Space;

  // Download limits: connection set-up (TCP and TLS each), the wait from sending
  // the request to the answer's header, the longest pause in the body from then
  // on (the stall watchdog), and the whole exchange.
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds ResponseHeaderTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds StallTimeout{std::chrono::seconds(5)};
  std::chrono::nanoseconds DownloadLimit{std::chrono::hours(4)};
};

// DISK_LOCATION joined with the program's folder "velmora".
std::string DownloadDirectory(std::string_view disk_location);

class PackageManager {
 public:
  explicit PackageManager(Options opts);

  // Lists the camera's applications and keeps a copy for CachedApps.
  errors::Result<std::vector<manifest::App>> ListApps(const Context& ctx);
  // A copy of the last listing, and whether it holds at least one app.
  std::pair<std::vector<manifest::App>, bool> CachedApps() const;

  errors::Result<void> Start(const Context& ctx, const std::string& name);
  errors::Result<void> Stop(const Context& ctx, const std::string& name);
  // A cancelled context counts as success.
  errors::Result<void> Remove(const Context& ctx, const std::string& name);

  // Downloads the app's package into LocalDirectory under the last piece of its
  // pull address. The address must be https (verified) unless insecure addresses
  // are allowed, and its last piece must be a plain file name. The package may not
  // be longer than the length HEAD or the answer announced, nor, without one, than
  // the card's free space less the reserve; a download that fails for any reason
  // leaves no file behind.
  errors::Result<void> DownloadFile(const Context& ctx, const manifest::App& app);
  // Uploads the package DownloadFile stored for this pull address to the camera and
  // deletes it afterwards, whatever the outcome. A cancelled context counts as success.
  errors::Result<void> LoadLocally(const Context& ctx, const std::string& pull_address);

  const std::string& LocalDirectory() const { return opts_.LocalDirectory; }

 private:
  errors::Result<void> control(const Context& ctx, const std::string& action, const std::string& name);
  errors::Result<std::string> packagePath(std::string_view pull_address) const;
  packagehost::Options hostOptions() const;
  // The room check before a download; HEAD's length when it announced one.
  errors::Result<std::optional<uint64_t>> checkRoom(const Context& ctx, packagehost::Client& host,
                                                    const std::string& url, bool check_flash) const;

  Options opts_;
  mutable std::shared_mutex appsCacheLock_;
  std::vector<manifest::App> appsCache_;
};

// What the deployment sets for the package manager.
struct Settings {
  std::string DiskLocation;               // DISK_LOCATION: downloads go to DownloadDirectory(it)
  bool AllowInsecurePullAddress = false;  // ALLOW_INSECURE_PULL_ADDRESS
  utils::DownloadReserve Reserve;         // FLASH_RESERVE_MULTIPLIER, MEMORY_RESERVE_MULTIPLIER; the card's reserve
};

// The one package manager of the agent, over the camera requester.
std::shared_ptr<PackageManager> NewPackageManager(std::shared_ptr<devicerequester::Requester> requester,
                                                  const Settings& settings);

}  // namespace vexo::acap
