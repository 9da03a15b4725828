/*
 * Saves the cloud addresses as JSON and loads them again, wrapping the file or decode error in
 * text for the stage that failed.
 */
#include "src/infrastructure/utils/cloud_urls.h"

#include <nlohmann/json.hpp>

#include "lib/httplib/network/json_decode.h"
#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "lib/platform/gojson/gojson.h"

namespace vexo::utils {

errors::Result<void> SaveCloudUrls(const config::CloudUrls& urls, const std::string& path) {
  nlohmann::ordered_json j = urls;
  // Written whole: this file is the only fallback copy of the addresses, so a
  // crash must never leave it short.
  auto written = files::WriteFileAtomic(path, gojson::Marshal(j) + "\n", 0666);
  if (!written) return errors::Fail(Errorf("failed to create setup file %w", written.error()));
  return {};
}

errors::Result<config::CloudUrls> ReadCloudUrls(const std::string& path) {
  auto text = files::ReadFile(path);
  if (!text) {
    // Must come before the "open " test below, because the text of a missing file starts with
    // "open " too.
    if (files::IsNotExist(text.error())) {
      return errors::Fail(Errorf("[cloud_urls.json] has not been created %w", text.error()));
    }
    // The stage is told from the message text: an error starting with "open " came from opening,
    // and other read failures share the decode wording.
    if (text.error().What().rfind("open ", 0) == 0) {
      return errors::Fail(Errorf("failed to open [cloud_urls.json] %w", text.error()));
    }
    return errors::Fail(Errorf("[readCloudUrls] failed to decode file; %w", text.error()));
  }
  config::CloudUrls urls;
  auto decoded = network::Into(&urls)(*text);
  if (!decoded) return errors::Fail(Errorf("[readCloudUrls] failed to decode file; %w", decoded.error()));
  return urls;
}

}  // namespace vexo::utils
