/*
 * Renders a manifest template into an EdgeManifest and writes an EdgeManifest back as YAML.
 * GenerateEdgeManifest goes through Render, which parses the text, gathers the arch, env and
 * hostname values, executes the template under limits and passes the output to DecodeEdgeManifest.
 * That one checks the text's size in nodes before building a tree, then walks the tree by hand:
 * null counts as empty, and a value of the wrong kind ends the decoding with an error that gives
 * its line.
 */
#include "src/infrastructure/template/edge_manifest.h"

#include <cstdlib>
#include <sstream>

#include <yaml-cpp/eventhandler.h>

#include "lib/platform/format/format.h"
#include "lib/platform/memory/memory.h"
#include "lib/platform/texttemplate/template.h"

namespace vexo::infrastructure_template {

namespace {

// The one architecture the agent is built for on the camera.
const std::map<std::string, std::string, std::less<>>& ArchitectureTable() {
  // std::less<> lets find take a string_view without building a string first.
  static const std::map<std::string, std::string, std::less<>> table = {{"arm64", "aarch64"}};
  return table;
}

std::string TagOf(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Null:
      return "!!null";
    // Scalars end up here whatever their text, so an unquoted 12 is also reported as !!str.
    default:
      return "!!str";
  }
}

errors::Error TypeError(const YAML::Node& n, std::string_view into) {
  // yaml-cpp counts lines from 0, hence the + 1.
  return errors::Error::New(Sprintf("yaml: unmarshal errors:\n  line %d: cannot unmarshal %s into %s",
                                    n.Mark().line + 1, TagOf(n), std::string(into)));
}

// A scalar's text as written ("1.10" stays "1.10"); null gives "".
errors::Result<std::string> Text(const YAML::Node& n) {
  if (!n || n.IsNull()) return std::string();
  if (!n.IsScalar()) return errors::Fail(TypeError(n, "string"));
  return n.Scalar();
}

errors::Result<bool> Bool(const YAML::Node& n) {
  if (!n || n.IsNull()) return false;
  bool b = false;
  // yaml-cpp also takes words such as yes, no, on and off as booleans; other text is an error, not
  // false.
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, b)) return errors::Fail(TypeError(n, "bool"));
  return b;
}

errors::Result<std::vector<std::string>> Strings(const YAML::Node& n) {
  std::vector<std::string> out;
  if (!n || n.IsNull()) return out;
  if (!n.IsSequence()) return errors::Fail(TypeError(n, "[]string"));
  for (const auto& item : n) {
    // A null item becomes an empty string and keeps its place in the list.
    auto t = Text(item);
    if (!t) return errors::Fail(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// A null application gives one with default values. Keys not named below are skipped without an
// error, so a manifest may carry more than is read here.
errors::Result<Application> DecodeApplication(const YAML::Node& n) {
  Application a;
  if (!n || n.IsNull()) return a;
  if (!n.IsMap()) return errors::Fail(TypeError(n, "template.Application"));
  for (const auto& kv : n) {
    auto key = Text(kv.first);
    if (!key) return errors::Fail(key.error());
    const YAML::Node& v = kv.second;
    errors::Error err;
    if (*key == "service-id") {
      auto t = Text(v);
      if (t) a.ServiceID = *t; else err = t.error();
    } else if (*key == "version") {
      auto t = Text(v);
      if (t) a.Version = *t; else err = t.error();
    } else if (*key == "pull-address") {
      auto t = Text(v);
      if (t) a.PullAddress = *t; else err = t.error();
    } else if (*key == "restart-on-env-change") {
      auto b = Bool(v);
      if (b) a.RestartOnEnvChange = *b; else err = b.error();
    } else if (*key == "environment") {
      auto l = Strings(v);
      if (l) a.Environment = std::move(*l); else err = l.error();
    } else if (*key == "settings") {
      // Settings may be of any kind and are kept as a tree. YAML nodes are handles to shared data,
      // so without the deep copy the manifest would hold on to the memory of the whole document.
      a.Settings = YAML::Clone(v);
    }
    if (err) return errors::Fail(err);
  }
  return a;
}

// An empty document, or one whose device is missing or null, gives an empty manifest and no error;
// only a value of the wrong kind fails.
errors::Result<EdgeManifest> DecodeDocument(const YAML::Node& root) {
  EdgeManifest m;
  if (!root || root.IsNull()) return m;
  if (!root.IsMap()) return errors::Fail(TypeError(root, "template.EdgeManifest"));
  // Reading through a const node leaves the tree as it is and gives an undefined node when the key
  // is missing, which the next check catches.
  const YAML::Node device = root["device"];
  if (!device || device.IsNull()) return m;
  if (!device.IsMap()) return errors::Fail(TypeError(device, "template.Device"));
  for (const auto& kv : device) {
    auto key = Text(kv.first);
    if (!key) return errors::Fail(key.error());
    const YAML::Node& v = kv.second;
    if (*key == "acap-pull-secret") {
      auto t = Text(v);
      if (!t) return errors::Fail(t.error());
      m.Device.AcapPullSecret = *t;
    } else if (*key == "hash") {
      auto t = Text(v);
      if (!t) return errors::Fail(t.error());
      m.Device.Hash = *t;
    } else if (*key == "acap-yaml") {
      if (!v || v.IsNull()) continue;
      if (!v.IsMap()) return errors::Fail(TypeError(v, "template.AcapYaml"));
      const YAML::Node apps = v["applications"];
      if (!apps || apps.IsNull()) continue;
      if (!apps.IsMap()) return errors::Fail(TypeError(apps, "map[string]template.Application"));
      for (const auto& app : apps) {
        auto name = Text(app.first);
        if (!name) return errors::Fail(name.error());
        // Checked before emplace, which would keep the first entry and drop the second without a
        // word. The line in the error is that of the repeated key.
        if (m.Device.AcapYaml.Applications.count(*name)) {
          return errors::Fail(errors::Error::New(Sprintf("yaml: unmarshal errors:\n  line %d: mapping key %q already defined",
                                                         app.first.Mark().line + 1, *name)));
        }
        auto decoded = DecodeApplication(app.second);
        if (!decoded) return errors::Fail(decoded.error());
        m.Device.AcapYaml.Applications.emplace(std::move(*name), std::move(*decoded));
      }
    }
  }
  return m;
}

}  // namespace

// Maps the build's name to the camera's, "arm64" to "aarch64"; a name missing from the table is an
// error and is not passed through.
errors::Result<std::string> DeviceArchitecture(std::string_view build_arch) {
  const auto& table = ArchitectureTable();
  auto it = table.find(build_arch);
  if (it == table.end()) return errors::Fail(Errorf("unsupported build architecture %q", std::string(build_arch)));
  return it->second;
}

errors::Result<std::string> DeviceEnvironment() {
  const char* env = std::getenv("ENV");
  // Only an unset ENV is an error; one set to an empty text is returned as it is.
  if (env == nullptr) return errors::Fail(errors::Error::New("ENV value has not been set"));
  return std::string(env);
}

// Drops the colons and keeps the case, so "AA:BB:CC:00:11:22" gives "axis-AABBCC001122". An empty
// address gives just "axis-".
std::string DeviceHostname(const claims::Claims& claims) {
  std::string host = "axis-";
  for (char c : claims.MACAddress) {
    if (c != ':') host += c;
  }
  return host;
}

// Builds the values a template can refer to: arch from the build architecture, env from the
// process environment and hostname from the claims. The first value that cannot be had ends it
// with an error, so no template runs on a partial set.
errors::Result<texttemplate::Value> overrideDeviceTemplateOptions(const claims::Claims& claims,
                                                                  std::string_view build_arch) {
  texttemplate::Map data;
  if (!data.count("arch")) {
    auto arch = DeviceArchitecture(build_arch);
    if (!arch) {
      return errors::Fail(Errorf("[overrideDeviceTemplateOptions] failed to get device architecture. got: %v", arch.error()));
    }
    data["arch"] = texttemplate::Value(*arch);
  }
  if (!data.count("env")) {
    auto env = DeviceEnvironment();
    if (!env) {
      return errors::Fail(Errorf("[overrideDeviceTemplateOptions] failed to get device environment. got: %v", env.error()));
    }
    data["env"] = texttemplate::Value(*env);
  }
  if (!data.count("hostname")) data["hostname"] = texttemplate::Value(DeviceHostname(claims));
  return texttemplate::Value(std::move(data));
}

errors::Result<EdgeManifest> DecodeEdgeManifest(std::string_view yaml) {
  // Counted before anything is built: yaml-cpp's tree takes some 500 bytes a node.
  auto has_document = texttemplate::CheckYAMLDensity(yaml, ManifestYAMLLimits());
  if (!has_document) return errors::Fail(has_document.error());
  // Text without any document is an error, unlike a document that holds only null, which decodes
  // to an empty manifest.
  if (!*has_document) return errors::Fail(errors::Error::New("EOF"));
  // yaml-cpp reports syntax errors by throwing. The catch turns them into an ordinary error with a
  // line counted from 1, so callers need to look at the result only.
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    return DecodeDocument(root);
  } catch (const YAML::Exception& e) {
    return errors::Fail(errors::Error::New(Sprintf("yaml: line %d: %s", e.mark.line + 1, e.msg)));
  }
}

// Writes the keys that DecodeDocument reads. Texts are double-quoted so that a version such as
// "1.10" or a value such as "yes" stays a string for other YAML readers and is not taken for a
// number or a boolean.
errors::Result<std::string> EncodeEdgeManifest(const EdgeManifest& m) {
  YAML::Emitter out;
  out.SetIndent(4);
  out << YAML::BeginMap << YAML::Key << "device" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "acap-pull-secret" << YAML::Value << YAML::DoubleQuoted << m.Device.AcapPullSecret;
  out << YAML::Key << "acap-yaml" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "applications" << YAML::Value << YAML::BeginMap;
  for (const auto& [name, app] : m.Device.AcapYaml.Applications) {
    out << YAML::Key << YAML::DoubleQuoted << name << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "service-id" << YAML::Value << YAML::DoubleQuoted << app.ServiceID;
    out << YAML::Key << "version" << YAML::Value << YAML::DoubleQuoted << app.Version;
    out << YAML::Key << "pull-address" << YAML::Value << YAML::DoubleQuoted << app.PullAddress;
    out << YAML::Key << "restart-on-env-change" << YAML::Value << app.RestartOnEnvChange;
    out << YAML::Key << "environment" << YAML::Value;
    if (app.Environment.empty()) {
      // An empty list is written as [], so the key still carries a sequence.
      out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    } else {
      out << YAML::BeginSeq;
      for (const auto& e : app.Environment) out << YAML::DoubleQuoted << e;
      out << YAML::EndSeq;
    }
    // Without settings the key is left out, not written as null.
    if (app.Settings && !app.Settings.IsNull()) out << YAML::Key << "settings" << YAML::Value << app.Settings;
    out << YAML::EndMap;
  }
  // Closes applications and acap-yaml, so that hash lands beside acap-yaml inside device; the last
  // pair of EndMap closes device and the document.
  out << YAML::EndMap << YAML::EndMap;
  out << YAML::Key << "hash" << YAML::Value << YAML::DoubleQuoted << m.Device.Hash;
  out << YAML::EndMap << YAML::EndMap;
  // The emitter records a failure instead of throwing, so one check after the last write covers
  // them all.
  if (!out.good()) return errors::Fail(errors::Error::New(out.GetLastError()));
  // The text belongs to the emitter, which ends with this function, so it is copied into a string.
  std::string text = out.c_str();
  text += '\n';
  return text;
}

namespace {

errors::Result<EdgeManifest> Render(const Context& ctx, std::string_view text, const claims::Claims& claims,
                                    std::string_view build_arch) {
  texttemplate::Template tmpl("current");
  // Both function maps go in before Parse, so that the names a template calls are known when its
  // text is parsed.
  tmpl.Funcs(texttemplate::GenericFuncMap());
  tmpl.Funcs(texttemplate::YamlFuncMap());
  if (auto parsed = tmpl.Parse(text); !parsed) {
    return errors::Fail(Errorf("failed to create new template; error %w", parsed.error()));
  }
  auto data = overrideDeviceTemplateOptions(claims, build_arch);
  if (!data) return errors::Fail(Errorf("failed to extend options, %w", data.error()));
  // The context and the limits go along with the execution, so a template that grows too large is
  // refused here, before any YAML is read.
  auto rendered = tmpl.Execute(*data, ctx, ManifestRenderLimits());
  if (!rendered) return errors::Fail(Errorf("error executing template: %w", rendered.error()));
  auto decoded = DecodeEdgeManifest(*rendered);
  if (!decoded) return errors::Fail(Errorf("failed to unmarshal edge manifest %w", decoded.error()));
  return decoded;
}

}  // namespace

errors::Result<EdgeManifest> GenerateEdgeManifest(const Context& ctx, std::string_view text,
                                                  const claims::Claims& claims, std::string_view build_arch) {
  // Render is a function of its own so that its locals are destroyed when it returns. With its
  // body written out here they would still be alive during the release below. The release runs
  // after a failed render as well.
  auto m = Render(ctx, text, claims, build_arch);
  // The render's values, its text and the YAML tree are gone by now; glibc would
  // keep their pages (a refused render may have come close to its budgets).
  memory::ReleaseFreeMemory();
  return m;
}

}  // namespace vexo::infrastructure_template
