#include "src/infrastructure/config/device/device_config.h"

#include <gtest/gtest.h>

namespace vexo::device {
namespace {

TEST(DeviceConfig, DefaultProfileParameters) {
  auto d = DefaultRecordingProfile();
  EXPECT_EQ(d->DefaultProfileParameters(),
            "resolution=1920x1080&fps=10&compression=30&videokeyframeinterval=10&videocodec=h264"
            "&videobitratemode=abr&videoabrtargetbitrate=2000&videoabrretentiontime=7&videoabrmaxbitrate=5000"
            "&overlays=all");
  EXPECT_EQ(d->recordingSplit, 10);
  EXPECT_EQ(d->index, 0);
  d->zipStreamStrength = "10";
  d->fps = 25;
  EXPECT_EQ(d->DefaultProfileParameters(),
            "resolution=1920x1080&fps=25&compression=30&videokeyframeinterval=25&videocodec=h264"
            "&videobitratemode=abr&videoabrtargetbitrate=2000&videoabrretentiontime=7&videoabrmaxbitrate=5000"
            "&overlays=all&videozstrength=10");
}

}  // namespace
}  // namespace vexo::device
