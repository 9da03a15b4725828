// The edge manifest: the cloud's manifest text is itself a template that the
// device renders with its own data (architecture, deployment environment, host
// name) and reads as YAML, giving the set of ACAP applications this camera runs.
//
// "template" is a C++ keyword, so this directory's namespace joins its last two
// directory names.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/texttemplate/template.h"
#include "lib/platform/texttemplate/value.h"
#include "src/interface/claims/claims.h"

namespace vexo::infrastructure_template {

// One entry of "applications".
struct Application {
  std::string ServiceID;                 // "service-id"
  std::string Version;                   // "version"
  std::string PullAddress;               // "pull-address"
  bool RestartOnEnvChange = false;       // "restart-on-env-change"
  std::vector<std::string> Environment;  // "environment", entries name=value
  YAML::Node Settings;                   // "settings", kept uninterpreted (null when absent)
};

using Applications = std::map<std::string, Application>;

struct AcapYaml {
  infrastructure_template::Applications Applications;  // "applications", keyed by ACAP package name
};

struct Device {
  std::string AcapPullSecret;  // "acap-pull-secret"
  infrastructure_template::AcapYaml AcapYaml;  // "acap-yaml"
  std::string Hash;            // "hash"
};

// The rendered document: the one top-level key "device".
struct EdgeManifest {
  infrastructure_template::Device Device;
};

// Renders a manifest text with the device's data: a fresh template named
// "current" with a fresh copy of the generic function library plus "toYaml" and
// "fromYaml", and a fresh data map. Fails without a partial result; an empty text
// always fails. The render is bounded by ctx and ManifestRenderLimits, the
// rendered YAML by ManifestYAMLLimits.
errors::Result<EdgeManifest> GenerateEdgeManifest(const Context& ctx, std::string_view text,
                                                  const claims::Claims& claims, std::string_view build_arch);

// What rendering one manifest may spend (the engine's defaults: a manifest is
// what they were chosen for).
inline texttemplate::Limits ManifestRenderLimits() { return {}; }
// The densest rendered manifest read: far above a real one (a dozen apps with
// settings make a few hundred nodes, nested eight deep, with no aliases), and at
// most some 10 MiB of yaml-cpp's tree.
inline texttemplate::YAMLLimits ManifestYAMLLimits() { return {}; }

// The device architecture for a build architecture ("arm64" -> "aarch64").
errors::Result<std::string> DeviceArchitecture(std::string_view build_arch);
// The process variable ENV; "ENV value has not been set" when unset (empty is fine).
errors::Result<std::string> DeviceEnvironment();
// "axis-" and the MAC address without its ":" separators, letter case kept.
std::string DeviceHostname(const claims::Claims& claims);
// The template data: "arch", "env" and "hostname".
errors::Result<texttemplate::Value> overrideDeviceTemplateOptions(const claims::Claims& claims,
                                                                  std::string_view build_arch);

// Reads one YAML document (the first) into an edge manifest; keys not listed are
// ignored. An input without a document fails with "EOF", one denser than
// ManifestYAMLLimits allow before anything is built.
errors::Result<EdgeManifest> DecodeEdgeManifest(std::string_view yaml);
// Writes the edge manifest as YAML in the same layout (every key present).
errors::Result<std::string> EncodeEdgeManifest(const EdgeManifest& m);

}  // namespace vexo::infrastructure_template
