// The program's own version, read from the package manifest "manifest.json".
#pragma once

#include <string>

#include "lib/platform/errors/error.h"

namespace vexo::status {

// The package manifest, as far as the program reads it (only the version is used).
struct AcapManifestFile {
  struct UserConf {
    std::string Group;     // "group"
    std::string Username;  // "username"
  };
  struct SetupConf {
    std::string AppName;             // "appName"
    std::string Vendor;              // "vendor"
    std::string EmbeddedSdkVersion;  // "embeddedSdkVersion"
    UserConf User;                       // "user"
    std::string RunMode;             // "runMode"
    std::string Version;             // "version"
  };
  struct PackageConf {
    SetupConf Setup;  // "setup"
  };
  std::string SchemaVersion;        // "schemaVersion"
  PackageConf AcapPackageConf;  // "acapPackageConf"

  // Decodes the JSON text; a syntax error or a value of the wrong type for one of
  // the fields above fails. Other keys are ignored.
  static errors::Result<AcapManifestFile> Parse(const std::string& text);
};

// The path of the package manifest: the first existing candidate of the working
// directory's grandparent, each further ancestor up to the root, and last
// "manifest.json" relative to the working directory.
errors::Result<std::string> LookupManifest();

// The version from the package manifest; "unknown-manifest", "unknown-package" or
// "unknown-version" when it cannot be had. Never fails.
std::string ReadVersion();

}  // namespace vexo::status
