/*
 * Checks the assembled doubles from outside: that no camera route is registered twice, and that
 * camera users and card state pass from one instance to the next through the state file. Both
 * tests use real loopback listeners on free ports.
 */
#include "tests/fakes/onboarding/onboarding_doubles.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/fakes/camera_network.h"
#include "tests/fakes/camera_pingtest.h"

namespace vexo::fakes {
namespace {

// The camera as vexo-doubles --onboarding puts it together answers each route
// from one double, so there is one state behind it.
TEST(OnboardingDoublesTest, EveryCameraRouteHasOneOwner) {
  OnboardingDoubles doubles;
  ASSERT_TRUE(doubles.Start());
  // These two are built for what they add to the camera and are not used again. Declared after
  // doubles, they are destroyed before the camera they refer to.
  CameraNetwork network(doubles.Camera());
  CameraPingTest pingtest(doubles.Camera());
  std::map<std::string, int> owners;
  for (const auto& r : doubles.Camera().Routes()) owners[r]++;
  for (const auto& [route, n] : owners) EXPECT_EQ(n, 1) << route;
  EXPECT_EQ(owners.count("GET /axis-cgi/param.cgi"), 1u);
  EXPECT_EQ(owners.count("POST /axis-cgi/streamprofile.cgi"), 1u);
}

TEST(OnboardingDoublesTest, CameraUsersAndCardSurviveARestartThroughTheStateFile) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/vexo-onboarding-state-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  OnboardingDoubles::Options o;
  o.state_file = std::string(dir) + "/state.json";
  o.sd_ready = false;
  {
    OnboardingDoubles first(o);
    ASSERT_TRUE(first.Start());
    EXPECT_EQ(first.Disks().State().status, "unmounted");
    first.Users().AddAccount("vexo-admin", "pw-1", {"admin"});
    first.Users().AddSSHUser("vexo-ssh", "ssh-1");
    // Sets only the two fields that the state file keeps; the "OK" status and diskencrypted
    // expected below are worked out from them on loading.
    first.Disks().Update([](DiskState& d) {
      d.encryptionenabled = "true";
      d.filesystem = "ext4";
    });
    // Writes the state file, which has to happen before the second instance starts and reads it.
    first.Stop();
  }
  OnboardingDoubles second(o);
  ASSERT_TRUE(second.Start());
  EXPECT_EQ(second.CameraPassword("vexo-admin"), "pw-1");
  EXPECT_EQ(second.CameraPassword("root"), o.initial_password);
  EXPECT_EQ(second.Users().Get("vexo-admin")->groups, std::vector<std::string>{"admin"});
  EXPECT_EQ(second.Users().SSHUserNames(), std::vector<std::string>{"vexo-ssh"});
  const DiskState card = second.Disks().State();
  EXPECT_EQ(card.status, "OK");
  EXPECT_EQ(card.diskencrypted, "true");
  second.Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexo::fakes
