/*
 * Compares lower-cased copies of an app's text fields to answer yes-or-no questions, and cuts a
 * local file name out of a pull address, which can come out empty or ".." and is then refused by
 * CheckFileName.
 */
#include "src/infrastructure/manifest/app.h"

#include <algorithm>
#include <cctype>

#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "lib/platform/strings/strings.h"

namespace vexo::manifest {

bool App::IsRunning() const { return strings::ToLower(Status) == "running"; }

bool App::IsAllowedThirdPartyVendorApp() const { return strings::ToLower(Vendor) == "axis communications"; }

bool App::IsInternalApp() const {
  std::string v = strings::ToLower(Vendor);
  return v == "velmora" || v == "tarvell systems a/s";
}

bool App::Downloadable() const { return strings::ToLower(PullAddress).find("not-vendoring-acap") == std::string::npos; }

errors::Result<void> CheckFileName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      !files::CheckPathBytes(name)) {
    return errors::Fail(Errorf("refusing %q as a file name", std::string(name)));
  }
  return errors::Ok();
}

std::string PackageFileName(std::string_view pull_address) {
  size_t slash = pull_address.rfind('/');
  if (slash == std::string_view::npos) return std::string(pull_address);
  return std::string(pull_address.substr(slash + 1));
}

}  // namespace vexo::manifest
