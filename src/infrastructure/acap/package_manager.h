// The agent's handle on the camera's application manager: lists the installed
// ACAP applications, starts, stops and removes them, downloads packages from their
// pull addresses onto the SD card and installs them by uploading the file to the
// camera. Packages are streamed both ways, so memory use does not grow with the
// package size. Nothing is made under the card's folder unless a card is mounted
// on it at that moment: its bare folder is the camera's own, small storage.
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
#include "lib/platform/files/mounts.h"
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
  // The card's mount point (DISK_LOCATION) and the mount table that tells
  // whether a card is mounted on exactly it: asked before the download folder
  // or a package file is made.
  std::string CardMountPoint;
  std::string MountTable = std::string(files::kMountTable);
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

// A package file on the card, as DownloadFile made it: where, and its length.
struct Package {
  std::string Path;
  uint64_t Size = 0;
};

// The camera's application manager as the orchestration drives it, one call at
// a time (PackageManager below; a test double in the orchestration's tests).
class Packages {
 public:
  virtual ~Packages() = default;
  // Downloads the app's package onto the card and returns the file it made.
  virtual errors::Result<Package> DownloadFile(const Context& ctx, const manifest::App& app) = 0;
  virtual errors::Result<std::vector<manifest::App>> ListApps(const Context& ctx) = 0;
  // Installs a package DownloadFile made; the file is gone afterwards.
  virtual errors::Result<void> LoadLocally(const Context& ctx, const Package& package) = 0;
  virtual errors::Result<void> Remove(const Context& ctx, const std::string& name) = 0;
  virtual errors::Result<void> Start(const Context& ctx, const std::string& name) = 0;
  virtual errors::Result<void> Stop(const Context& ctx, const std::string& name) = 0;
};

class PackageManager final : public Packages {
 public:
  explicit PackageManager(Options opts);

  // Lists the camera's applications and keeps a copy for CachedApps.
  errors::Result<std::vector<manifest::App>> ListApps(const Context& ctx) override;
  // A copy of the last listing, and whether it holds at least one app.
  std::pair<std::vector<manifest::App>, bool> CachedApps() const;

  errors::Result<void> Start(const Context& ctx, const std::string& name) override;
  errors::Result<void> Stop(const Context& ctx, const std::string& name) override;
  // A cancelled context counts as success.
  errors::Result<void> Remove(const Context& ctx, const std::string& name) override;

  // Downloads the app's package into LocalDirectory under the last piece of its
  // pull address. The address must be https (verified) unless insecure addresses
  // are allowed, and its last piece must be a plain file name. Without a card
  // mounted on CardMountPoint it fails with "no SD card mounted at <it>" before
  // the room check: it makes nothing and asks the package host nothing. The
  // package may not be longer than the length HEAD or the answer announced, nor,
  // without one, than the card's free space less the reserve; a download that
  // fails for any reason leaves no file behind.
  errors::Result<Package> DownloadFile(const Context& ctx, const manifest::App& app) override;
  // Uploads the package to the camera and deletes its file afterwards, whatever
  // the outcome. The file is opened once: its logged hash and the upload read
  // the same open file. A cancelled context counts as success.
  errors::Result<void> LoadLocally(const Context& ctx, const Package& package) override;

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
