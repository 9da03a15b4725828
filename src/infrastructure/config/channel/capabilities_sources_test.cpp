/*
 * Checks the two adapters on real stores, with a stub in place of the SD card reader.
 */
#include "src/infrastructure/config/channel/capabilities_sources.h"

#include <gtest/gtest.h>

namespace vexo::channel {
namespace {

TEST(CapabilitiesSources, DocumentChannelsResolveThroughTheStore) {
  ConfigStore<ChannelConfig> store;
  StoreDirectory dir(store);
  // A store never filled: the fallback is I0.
  capabilities::Channel a{"", "dms-a"};
  EXPECT_EQ(a.GetImageSourceID(dir), (std::pair<std::string, bool>{"I0", true}));

  // The directory was made before this fill and holds a reference to the store, so it sees the new
  // entries and mapping without being made again.
  store.Set({{"I0", {"dms-a", "I0", false}}, {"I1", {"dms-b", "I1", true}}, {"I2", {"", "I2", false}}});
  store.SetDMSMapping(ConfigStore<ChannelConfig>::Mapping{{"dms-a", "I0"}, {"dms-b", "I1"}, {"dms-x", "I7"}});
  capabilities::DeviceCapabilityRequest doc;
  doc.Channels = {{"", "dms-b"}, {"", "dms-a"}};
  EXPECT_EQ(doc.AffectedChannels(dir), (std::vector<std::string>{"I1", "I0"}));
  // Mapped to an image source without entry: the primary (I1) stands in.
  capabilities::Channel x{"", "dms-x"};
  EXPECT_EQ(x.GetImageSourceID(dir), (std::pair<std::string, bool>{"I1", true}));
}

TEST(CapabilitiesSources, RecordingConfigsAndCardSize) {
  auto store = std::make_shared<RecordingStore>();
  // The card size comes from this stub, so no camera is needed; RecordingConfigs reads just the
  // store.
  StoreWarningSources none([](const Context&, devicerequester::Requester&) -> errors::Result<int64_t> { return 5; },
                           store);
  EXPECT_TRUE(none.RecordingConfigs().empty());
  // The last value is the CameraID, which must come out as "camera_id" in the JSON record.
  store->Set({{"I0", {"vexo_rec_1", "rule", "7", "8", 1}}});
  auto configs = none.RecordingConfigs();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].RecordingProfileName, "vexo_rec_1");
  EXPECT_EQ(configs[0].Record["camera_id"], 1);
}

}  // namespace
}  // namespace vexo::channel
