/*
 * Takes template text through rendering and decoding into an EdgeManifest, and takes a filled
 * manifest through encoding and back. Most cases pass one shared set of claims to
 * GenerateEdgeManifest and check either decoded fields or error text, whose prefix tells which
 * stage gave up. ENV is process-wide state that feeds the template data, so each test that renders
 * holds a ScopedEnv while it does so. The last two groups check what oversized input costs and
 * what the cached YAML layout preserves.
 */
#include "src/infrastructure/template/edge_manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>

#include "lib/platform/memory/memory.h"
#include "tests/support/rss.h"

namespace vexo::infrastructure_template {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sets ENV for one test and puts the old value back.
class ScopedEnv {
 public:
  // nullopt removes ENV, while an empty string sets it to empty. EnvironmentVariableDecides needs
  // both, because the first must fail and the second must render.
  explicit ScopedEnv(std::optional<std::string> value) {
    // Copied into a string at once, since the setenv or unsetenv below may invalidate the pointer
    // that getenv returned.
    if (const char* old = std::getenv("ENV")) old_ = old;
    if (value) {
      setenv("ENV", value->c_str(), 1);
    } else {
      unsetenv("ENV");
    }
  }
  // An ENV that was unset before is removed again, not left empty, so a later test sees the state
  // it would have seen alone.
  ~ScopedEnv() {
    if (old_) {
      setenv("ENV", old_->c_str(), 1);
    } else {
      unsetenv("ENV");
    }
  }

 private:
  // Holds nothing when ENV was unset at construction, which differs from holding an empty string.
  std::optional<std::string> old_;
};

// The host name follows from this address: AC:CC:8E:01:02:03 loses its colons and becomes
// axis-ACCC8E010203.
claims::Claims Device() {
  claims::Claims c;
  c.ID = "dev-1";
  c.MACAddress = "AC:CC:8E:01:02:03";
  return c;
}

// The raw string lets quotes and template actions reach the engine unescaped. Version 1.10 is
// unquoted, so reading it as a number would lose the final zero. The relay entry leaves out most
// keys and adds an unlisted one, which exercises the defaults and the skipping of unknown keys.
constexpr const char* kManifest = R"(device:
  acap-pull-secret: {{ "s3cret" | quote }}
  hash: "h-{{ .env }}"
  acap-yaml:
    applications:
      vision:
        service-id: svc-1
        version: 1.10
        pull-address: https://registry.example.net/{{ .arch }}/vision_1.10_{{ .arch }}.eap
        restart-on-env-change: true
        environment:
          - HOST={{ .hostname }}
          - PORT=8080
        settings:
          global:
            LOG: debug
          channels:
            "1": {FPS: 10}
      relay:
        version: "2.*"
        unknown-key: ignored
)";

TEST(EdgeManifest, RendersWithTheDeviceData) {
  ScopedEnv env("staging");
  auto m = GenerateEdgeManifest(Context::Background(), kManifest, Device(), "arm64");
  ASSERT_TRUE(m) << m.error().What();
  EXPECT_EQ(m->Device.AcapPullSecret, "s3cret");
  EXPECT_EQ(m->Device.Hash, "h-staging");
  ASSERT_EQ(m->Device.AcapYaml.Applications.size(), 2u);
  const Application& v = m->Device.AcapYaml.Applications.at("vision");
  EXPECT_EQ(v.ServiceID, "svc-1");
  EXPECT_EQ(v.Version, "1.10");  // as written, not as a number
  // Build architecture arm64 went in, and both uses of .arch come out as aarch64.
  EXPECT_EQ(v.PullAddress, "https://registry.example.net/aarch64/vision_1.10_aarch64.eap");
  EXPECT_TRUE(v.RestartOnEnvChange);
  EXPECT_THAT(v.Environment, ElementsAre("HOST=axis-ACCC8E010203", "PORT=8080"));
  ASSERT_TRUE(v.Settings.IsMap());
  // v is const, so the node's operator[] looks the key up without adding it.
  EXPECT_EQ(v.Settings["global"]["LOG"].as<std::string>(), "debug");
  const Application& r = m->Device.AcapYaml.Applications.at("relay");
  EXPECT_EQ(r.Version, "2.*");
  EXPECT_FALSE(r.RestartOnEnvChange);
  EXPECT_TRUE(r.Environment.empty());
  // A missing "settings" key may show up as an undefined node or as a null one; both count as
  // absent.
  EXPECT_TRUE(!r.Settings || r.Settings.IsNull());
}

// Calls the helpers without a render, so no ScopedEnv is needed.
TEST(EdgeManifest, DeviceData) {
  EXPECT_EQ(DeviceHostname(Device()), "axis-ACCC8E010203");
  claims::Claims lower;
  lower.MACAddress = "ac:cc:8e:0a:0b:0c";
  EXPECT_EQ(DeviceHostname(lower), "axis-accc8e0a0b0c");
  EXPECT_EQ(*DeviceArchitecture("arm64"), "aarch64");
  // An architecture without a mapping is an error that quotes the input; it is not passed through
  // unchanged.
  auto bad = DeviceArchitecture("amd64");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().What(), HasSubstr("\"amd64\""));
}

// Each block has its own ScopedEnv, so ENV is restored before the next block changes it.
TEST(EdgeManifest, EnvironmentVariableDecides) {
  {
    ScopedEnv env(std::nullopt);
    // The text uses no template data at all, yet it fails: the data must be complete before a
    // manifest is accepted.
    auto m = GenerateEdgeManifest(Context::Background(), "device: {}", Device(), "arm64");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().What(),
              "failed to extend options, [overrideDeviceTemplateOptions] failed to get device environment. got: "
              "ENV value has not been set");
  }
  {
    ScopedEnv env("");
    // The brackets make an empty value visible. A hash of [] proves that .env rendered as nothing,
    // whereas a bare empty hash could also mean that the key was lost.
    auto m = GenerateEdgeManifest(Context::Background(), "device:\n  hash: \"[{{ .env }}]\"\n", Device(), "arm64");
    ASSERT_TRUE(m) << m.error().What();
    EXPECT_EQ(m->Device.Hash, "[]");
  }
  {
    ScopedEnv env("prod");
    // ENV is valid here, so the failure comes from the architecture alone.
    auto m = GenerateEdgeManifest(Context::Background(), "device: {}", Device(), "riscv");
    ASSERT_FALSE(m);
    EXPECT_THAT(m.error().What(),
                HasSubstr("failed to extend options, [overrideDeviceTemplateOptions] failed to get device "
                          "architecture. got: "));
  }
}

TEST(EdgeManifest, FailuresLeaveNoResult) {
  ScopedEnv env("prod");
  struct Case {
    std::string text;
    // Just the start is compared, because the rest is the detail from the engine or the YAML
    // reader.
    std::string want_prefix;
  };
  // The rows differ by where they fail. An empty text and one that renders to blanks both hold no
  // document. An unclosed action and an unknown function fail before rendering, while "fail" stops
  // a running render. Well-formed YAML of the wrong shape reports "unmarshal errors:", and
  // malformed YAML reports a line instead.
  const Case cases[] = {
      {"", "failed to unmarshal edge manifest EOF"},
      {"{{/* nothing */}}\n  \n", "failed to unmarshal edge manifest EOF"},
      {"{{ .arch ", "failed to create new template; error "},
      {"{{ nosuchfunc }}", "failed to create new template; error "},
      {"{{ fail \"no\" }}", "error executing template: "},
      {"device: [1, 2]", "failed to unmarshal edge manifest yaml: unmarshal errors:"},
      {"device:\n  acap-yaml:\n    applications:\n      a:\n        environment: {x: 1}\n",
       "failed to unmarshal edge manifest yaml: unmarshal errors:"},
      {"device: {hash: [unclosed", "failed to unmarshal edge manifest yaml: line "},
  };
  for (const auto& c : cases) {
    auto m = GenerateEdgeManifest(Context::Background(), c.text, Device(), "arm64");
    ASSERT_FALSE(m) << c.text;
    EXPECT_THAT(m.error().What(), ::testing::StartsWith(c.want_prefix)) << c.text;
  }
  // An empty "device" mapping is a valid manifest without applications.
  auto empty = GenerateEdgeManifest(Context::Background(), "device: {}\n", Device(), "arm64");
  ASSERT_TRUE(empty) << empty.error().What();
  EXPECT_TRUE(empty->Device.AcapYaml.Applications.empty());
  // Only the first document counts.
  auto first = GenerateEdgeManifest(Context::Background(), "device: {hash: one}\n---\ndevice: {hash: two}\n", Device(), "arm64");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Device.Hash, "one");
}

// Broken YAML given to fromYaml does not stop the render: it yields a map with the key Error,
// which keys prints as [Error]. toYaml adds "a: 1" without a trailing newline. The final quote
// keeps the joined text one YAML string; unquoted, its leading bracket would open a sequence.
TEST(EdgeManifest, YamlFunctions) {
  ScopedEnv env("prod");
  auto m = GenerateEdgeManifest(
      Context::Background(),
      "{{- $m := fromYaml \"a: [1, 2\" -}}\n"
      "device:\n  hash: {{ printf \"%v|%s\" (keys $m) (dict \"a\" 1 | toYaml) | quote }}\n",
      Device(), "arm64");
  ASSERT_TRUE(m) << m.error().What();
  EXPECT_EQ(m->Device.Hash, "[Error]|a: 1");
}

TEST(EdgeManifest, RendersTheSampleManifest) {
  // The engine's own sample template, rendered through this package.
  std::ifstream in(std::filesystem::path(VEXO_SOURCE_DIR) / "lib/platform/texttemplate/testdata/manifest.tmpl");
  // Stops here if the sample cannot be opened; otherwise the empty text would fail later with a
  // misleading EOF.
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  ScopedEnv env("dev");
  auto m = GenerateEdgeManifest(Context::Background(), text.str(), Device(), "arm64");
  ASSERT_TRUE(m) << m.error().What();
  // Without this check the loop below could pass by visiting nothing.
  EXPECT_FALSE(m->Device.AcapYaml.Applications.empty());
  for (const auto& [name, app] : m->Device.AcapYaml.Applications) {
    EXPECT_THAT(app.PullAddress, HasSubstr("/aarch64/" + name + "/")) << name;
  }
}

TEST(EdgeManifest, BoundlessOrDenseManifestsFailNamingTheLimit) {
  ScopedEnv env("prod");
  // Cancelled before any render starts, so the endless row ends on the context and not after its
  // 100000 x 100000 rounds.
  auto [cancelled, cancel] = context::WithCancel(Context::Background());
  cancel();
  struct Case {
    const char* name;
    std::string text;
    Context ctx;
    std::string error;
  };
  // Each later row gets past the limits before its own. 330 x 10000 x 2 bytes is 6,600,000, above
  // the 2 MiB text limit, so no YAML is read. The dense row renders only about 200,000 bytes but
  // holds 100,001 list items against 20000 nodes. The deep row is 1,000,000 bytes of opening
  // brackets, stopped by the 64 levels.
  const Case cases[] = {
      {"endless", "{{range until 100000}}{{range until 100000}}{{end}}{{end}}", cancelled,
       "error executing template: template: render stopped: context canceled"},
      {"6.6 MB of YAML", "device:\n  hash: \"x\"\n  junk: [{{range until 330}}{{repeat 10000 \"1,\"}}{{end}}1]\n",
       Context::Background(), "error executing template: template: rendered text exceeds the limit of 2 MiB"},
      {"dense YAML", "device:\n  hash: \"x\"\n  junk: [{{repeat 100000 \"1,\"}}1]\n", Context::Background(),
       "failed to unmarshal edge manifest yaml: document exceeds the limit of 20000 nodes"},
      {"deep YAML", "{{repeat 1000000 \"[\"}}", Context::Background(),
       "failed to unmarshal edge manifest yaml: document nests deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = GenerateEdgeManifest(c.ctx, c.text, Device(), "arm64");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().What(), c.error);
  }
  // The reader of the cached file refuses the same documents.
  std::string junk;
  // Gives 30,001 items with the closing 1, in a text of only about 60 KB. The error below starts
  // at "yaml:" because the longer prefix belongs to GenerateEdgeManifest.
  for (int i = 0; i < 30000; ++i) junk += "1,";
  auto dense = DecodeEdgeManifest("device: {hash: x, junk: [" + junk + "1]}");
  ASSERT_FALSE(dense);
  EXPECT_EQ(dense.error().What(), "yaml: document exceeds the limit of 20000 nodes");
}

TEST(EdgeManifest, AManifestBombCostsBoundedMemoryAndLeavesNoneBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(VEXO_ASAN_BUILD)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
  memory::ConfigureAllocator();
  ScopedEnv env("prod");
  std::ifstream in(std::filesystem::path(VEXO_SOURCE_DIR) / "lib/platform/texttemplate/testdata/manifest.tmpl");
  std::stringstream sample;
  sample << in.rdbuf();
  // The context is never cancelled here, so the render limits alone must stop the endless loop.
  // The append loop would hold 80 x 16,000,000 bytes, about 1.28 GB, if it ran to its end. The
  // last text has 9,991 list items, below the 20000 nodes.
  const std::string bombs[] = {
      sample.str(),
      "{{range until 100000}}{{range until 100000}}{{end}}{{end}}",
      "device:\n  hash: \"x\"\n  junk: [{{range until 330}}{{repeat 10000 \"1,\"}}{{end}}1]\n",
      "{{$l := list}}{{range until 80}}{{$l = append $l (repeat 16000000 \"a\")}}{{end}}",
      "{{repeat 1000000 \"[\"}}",
      "device:\n  hash: \"x\"\n  junk: [{{repeat 9990 \"1,\"}}1]\n",  // within the limits: read whole
  };
  // The sample once first, so that what stays for good (the function library's
  // tables, OpenSSL's digests) is part of the idle figure.
  ASSERT_TRUE(GenerateEdgeManifest(Context::Background(), sample.str(), Device(), "arm64"));
  // Memory that is free but still held would inflate the idle figure and hide later growth.
  memory::ReleaseFreeMemory();
  const long idle = support::ResidentKiB();
  // The idle figure is taken once, so whatever one text leaves behind also counts against those
  // after it.
  for (const auto& bomb : bombs) {
    SCOPED_TRACE(bomb.substr(0, 80));
    // Without the reset, a high peak from an earlier text would be charged to this one.
    support::ResetPeak();
    auto started = std::chrono::steady_clock::now();
    auto m = GenerateEdgeManifest(Context::Background(), bomb, Device(), "arm64");
    auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    const long peak = support::PeakKiB();
    // Read while m is still alive, so a rendered manifest is part of the settled figure.
    const long settled = support::ResidentKiB();
    std::printf("%.40s: %.1f ms, idle %.1f MiB, peak %.1f MiB, settled %.1f MiB: %s\n", bomb.c_str(), took,
                support::MiB(idle), support::MiB(peak), support::MiB(settled),
                m ? "rendered" : m.error().What().c_str());
    // The figures are in KiB: at most 32 MiB above idle during the call and 2 MiB after it.
    EXPECT_LE(peak - idle, 32 * 1024);
    EXPECT_LE(settled - idle, 2 * 1024);
  }
}

// Uses values that plain YAML could read as something else: "8080" as a number, "abc: def" as a
// mapping, "yes" as a boolean. They survive only if the writer quotes where needed and the reader
// takes scalars as text.
TEST(EdgeManifest, CacheLayoutRoundTrips) {
  EdgeManifest m;
  m.Device.AcapPullSecret = "";
  m.Device.Hash = "abc: def";
  Application a;
  a.ServiceID = "8080";
  a.Version = "1.10";
  a.PullAddress = "https://h/a.eap";
  a.RestartOnEnvChange = true;
  a.Environment = {"MODE=yes", "QUOTE=\"x\" 'y'", "EMPTY=", "UTF=päivää"};
  a.Settings = YAML::Load("global: {LOG: debug, PORT: '8080'}\nchannels: {'1': {FPS: 10}}");
  m.Device.AcapYaml.Applications["app one"] = a;
  // An application with nothing set must also be written and read back, including its null
  // Settings.
  m.Device.AcapYaml.Applications["yes"] = Application{};

  auto text = EncodeEdgeManifest(m);
  ASSERT_TRUE(text) << text.error().What();
  // The empty secret has to appear as a quoted empty string, since a bare key would mean null in
  // YAML.
  EXPECT_THAT(*text, HasSubstr("acap-pull-secret: \"\""));
  auto back = DecodeEdgeManifest(*text);
  ASSERT_TRUE(back) << back.error().What() << "\n" << *text;
  EXPECT_EQ(back->Device.Hash, "abc: def");
  ASSERT_EQ(back->Device.AcapYaml.Applications.size(), 2u);
  const Application& b = back->Device.AcapYaml.Applications.at("app one");
  EXPECT_EQ(b.ServiceID, "8080");
  EXPECT_EQ(b.Version, "1.10");
  EXPECT_TRUE(b.RestartOnEnvChange);
  EXPECT_EQ(b.Environment, a.Environment);
  EXPECT_EQ(b.Settings["global"]["PORT"].as<std::string>(), "8080");
  EXPECT_EQ(b.Settings["channels"]["1"]["FPS"].as<std::string>(), "10");
  EXPECT_TRUE(back->Device.AcapYaml.Applications.count("yes"));
}

}  // namespace
}  // namespace vexo::infrastructure_template
