// The record of one ACAP application wherever the orchestration meets one: in the
// camera's application listing, in the list of apps the cloud manifest wants, and
// in the decided entries that the app checker applies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "lib/platform/errors/error.h"

namespace vexo::manifest {

// What the current check decided to do with an app.
enum class InstallationAction : int {
  None = 0,
  Update = 1,
  Install = 2,
  Remove = 3,
};

// A YAML subtree held as a value: a copy, or an assignment, refers to the
// source's subtree and lets go of what the target held before. yaml-cpp's own
// assignment of one node to another does neither: it writes through the node the
// target refers to, so every earlier copy of the target changes with it, and it
// merges the two documents' node pools for good, so a record kept for long and
// assigned again at every check (the package manager's cached listing) would keep
// a node of every app it was ever given.
class SettingsNode : public YAML::Node {
 public:
  SettingsNode() = default;
  // Implicit, as from the node it holds.
  SettingsNode(const YAML::Node& node) : YAML::Node(node) {}  // NOLINT(google-explicit-constructor)
  SettingsNode(const SettingsNode&) = default;
  SettingsNode& operator=(const SettingsNode& other) { return *this = static_cast<const YAML::Node&>(other); }
  SettingsNode& operator=(const YAML::Node& node) {
    reset(node);
    return *this;
  }
  ~SettingsNode() = default;
};

// One ACAP application. Listed and wanted apps are matched on Name, exact and
// case-sensitive.
struct App {
  std::string Name;         // package name
  std::string Version;      // installed, or wanted (parts may be "*")
  std::string PullAddress;  // download address; the local file is its last "/" piece
  std::string ID;           // the manifest's service id
  std::vector<std::string> Environment;  // "KEY=value" entries for a native app
  SettingsNode Settings;    // the raw settings subtree of the manifest
  bool RestartOnEnvChange = false;       // native action when true
  manifest::InstallationAction InstallationAction = manifest::InstallationAction::None;
  std::string Status;       // run status from the camera's listing
  bool IsInstalled = false;
  std::string Vendor;       // vendor from the camera's listing

  // Status is "running", in any letter case.
  bool IsRunning() const;
  // Vendor is "axis communications", in any letter case.
  bool IsAllowedThirdPartyVendorApp() const;
  // Vendor is "velmora" or "tarvell systems a/s", in any letter case.
  bool IsInternalApp() const;
  // The agent fetches the package itself: the pull address does not carry the
  // marker "not-vendoring-acap" (in any letter case).
  bool Downloadable() const;
};

// The apps the cloud manifest wants, sorted by name.
struct Manifest {
  std::vector<App> ACAPs;
};

// Names that come from the cloud and end up as file names (an app's name, the last
// piece of a pull address) must name one file inside their folder: not empty, not
// "." or "..", and free of "/", NUL and the other control bytes. The error names the
// refused value quoted.
errors::Result<void> CheckFileName(std::string_view name);

// The last "/"-separated piece of a pull address ("" for an address ending in "/").
std::string PackageFileName(std::string_view pull_address);

}  // namespace vexo::manifest
