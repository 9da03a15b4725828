#include "src/infrastructure/manifest/app.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/support/heap.h"

namespace vexo::manifest {
namespace {

TEST(App, PredicatesIgnoreLetterCase) {
  struct Case {
    std::string status, vendor, pull;
    bool running, third_party, internal, downloadable;
  };
  const Case cases[] = {
      {"Running", "Axis Communications", "", true, true, false, true},
      {"rUNNING", "AXIS COMMUNICATIONS", "https://x/a.eap", true, true, false, true},
      {"", "Axis", "https://x/NOT-Vendoring-ACAP/a.eap", false, false, false, false},
      {"Stopped", "Velmora", "https://x/a.eap?not-vendoring-acap", false, false, true, false},
      {"running ", "Tarvell Systems A/S", "https://x/a.eap", false, false, true, true},
  };
  for (const auto& c : cases) {
    App a;
    a.Status = c.status;
    a.Vendor = c.vendor;
    a.PullAddress = c.pull;
    SCOPED_TRACE(c.status + "|" + c.vendor + "|" + c.pull);
    EXPECT_EQ(a.IsRunning(), c.running);
    EXPECT_EQ(a.IsAllowedThirdPartyVendorApp(), c.third_party);
    EXPECT_EQ(a.IsInternalApp(), c.internal);
    EXPECT_EQ(a.Downloadable(), c.downloadable);
  }
}

TEST(App, InstallationActionValues) {
  EXPECT_EQ(static_cast<int>(InstallationAction::None), 0);
  EXPECT_EQ(static_cast<int>(InstallationAction::Update), 1);
  EXPECT_EQ(static_cast<int>(InstallationAction::Install), 2);
  EXPECT_EQ(static_cast<int>(InstallationAction::Remove), 3);
}

TEST(App, FileNamesFromTheCloud) {
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("/"), std::string("a\0b", 3), std::string("a\nb"),
                          std::string("pkg.eap\x1f"), std::string("\x7f")}) {
    auto r = CheckFileName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().What().find("refusing"), std::string::npos);
  }
  for (std::string good : {"vexo_edge_poc", "pkg_1.2.3_aarch64.eap", "...", ".hidden", "a..b"}) {
    EXPECT_TRUE(CheckFileName(good)) << good;
  }
  EXPECT_EQ(CheckFileName("a/b").error().What(), "refusing \"a/b\" as a file name");
}

TEST(App, PackageFileNameIsTheLastPiece) {
  EXPECT_EQ(PackageFileName("https://h/p/pkg_1.0_aarch64.eap"), "pkg_1.0_aarch64.eap");
  EXPECT_EQ(PackageFileName("https://h/p/"), "");
  EXPECT_EQ(PackageFileName("pkg.eap"), "pkg.eap");
  EXPECT_EQ(PackageFileName("https://h/../.."), "..");
}

// A record kept for long and assigned again at every check (the package
// manager's cached listing, the wanted apps) takes the new app's settings and lets
// go of the old ones: no earlier copy changes with it, and nothing of the apps it
// held before stays behind.
TEST(App, AssigningAnAppReplacesItsSettings) {
  App first;
  first.Settings = YAML::Load("global: {LOG: debug}");
  App second;
  second.Settings = YAML::Load("global: {LOG: info}");
  App held;
  held = first;
  held = second;
  const App& f = first;
  const App& h = held;
  EXPECT_EQ(f.Settings["global"]["LOG"].as<std::string>(), "debug");
  EXPECT_EQ(h.Settings["global"]["LOG"].as<std::string>(), "info");
  held = std::move(first);
  EXPECT_EQ(h.Settings["global"]["LOG"].as<std::string>(), "debug");
  EXPECT_EQ(second.Settings["global"]["LOG"].as<std::string>(), "info");

  // A listing's apps (no settings) over the same record, check after check, by
  // copy and by move: the heap stays where it was after the first hundred.
  const auto listed = [](int i) {
    App a;
    a.Name = "vision";
    a.Version = "1.0";
    a.Status = i % 2 ? "Stopped" : "Running";
    return a;
  };
  size_t settled = 0;
  for (int i = 0; i < 10000; ++i) {
    if (i == 100) settled = support::HeapInUseBytes();
    App fresh = listed(i);
    if (i % 2) {
      held = fresh;
    } else {
      held = std::move(fresh);
    }
  }
  const size_t after = support::HeapInUseBytes();
  EXPECT_LT(after, settled + 16 * 1024) << "the heap grew by " << (after - settled) << " bytes over 9,900 assignments";
}

}  // namespace
}  // namespace vexo::manifest
