// The cloud address file "./localdata/cloud_urls.json" (relative to the working
// directory): the addresses fetched at the last successful onboarding, the
// fallback when the registry cannot be reached. One JSON object and a newline,
// mode 0666, written whole; the directory is not created here.
#pragma once

#include <string>

#include "lib/platform/errors/error.h"
#include "src/infrastructure/config/config.h"

namespace vexo::utils {

inline constexpr const char* kCloudUrlsFile = "./localdata/cloud_urls.json";

// Each address is a host with an optional port and the portal link visible
// ASCII, all bounded: "invalid <key> from the cloud: ..." otherwise.
errors::Result<void> CheckCloudUrls(const config::CloudUrls& urls);
errors::Result<void> SaveCloudUrls(const config::CloudUrls& urls, const std::string& path = kCloudUrlsFile);
// The saved addresses; "[cloud_urls.json] has not been created ..." without a file.
errors::Result<config::CloudUrls> ReadCloudUrls(const std::string& path = kCloudUrlsFile);

}  // namespace vexo::utils
