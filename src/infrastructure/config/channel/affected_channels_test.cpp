#include "src/infrastructure/config/channel/affected_channels.h"

#include <gtest/gtest.h>

#include "src/logger/logger.h"

namespace vexo::channel {
namespace {

capabilities::Channel WithID(std::string id) { return capabilities::Channel{"", std::move(id), "video", true, {}}; }

// A store whose cloud ids d1, d2 name I1, I2, with I3 the primary entry.
void Fill(ChannelStore& store) {
  store.Set({{"I1", {"d1", "I1", false}}, {"I2", {"d2", "I2", false}}, {"I3", {"", "I3", true}}});
  store.SetDMSMapping(ChannelStore::Mapping{{"d1", "I1"}, {"d2", "I2"}});
}

TEST(AffectedChannels, MappedUnmappedAndPrimary) {
  ChannelStore store;
  Fill(store);

  capabilities::DeviceCapabilityRequest mapped{{}, {WithID("d1"), WithID("d2")}, {}};
  EXPECT_EQ(AffectedChannels(mapped, store), (std::vector<std::string>{"I1", "I2"}));
  EXPECT_EQ(mapped.affectedChannels, (std::vector<std::string>{"I1", "I2"}));
  // Remembered: a later call does not look the channels up again.
  store.SetDMSMapping(ChannelStore::Mapping{});
  EXPECT_EQ(AffectedChannels(mapped, store), (std::vector<std::string>{"I1", "I2"}));
  Fill(store);

  logger::Capture capture;
  capabilities::DeviceCapabilityRequest mixed{{}, {WithID("d1"), WithID(""), WithID("nope")}, {}};
  EXPECT_EQ(AffectedChannels(mixed, store), (std::vector<std::string>{"I1", "I3"}));
  EXPECT_TRUE(mixed.affectedChannels.empty());
  // The walk ends at the fallback: the unmapped id after it is not looked at.
  EXPECT_EQ(capture.Text(), "WARN\tchannel ID is empty. Updating primary channel only.\n");

  capabilities::DeviceCapabilityRequest none;
  EXPECT_TRUE(AffectedChannels(none, store).empty());
  EXPECT_TRUE(none.affectedChannels.empty());
}

TEST(AffectedChannels, UnmappedWithoutPrimaryIsI0) {
  ChannelStore store;
  logger::Capture capture;
  auto [source, fellBack] = GetImageSourceID(WithID("nope"), store);
  EXPECT_EQ(source, "I0");
  EXPECT_TRUE(fellBack);
  EXPECT_EQ(capture.Text(),
            "WARN\tcould not find channel config for DMS channel ID. Skipping updates.\t{\"channelID\": \"nope\"}\n");
  store.Set({{"I4", {"x", "I4", false}}});
  store.SetDMSMapping(ChannelStore::Mapping{{"x", "I4"}});
  EXPECT_EQ(GetImageSourceID(WithID("x"), store), (std::pair<std::string, bool>{"I4", false}));
}

TEST(AffectedChannels, DocumentChannelsResolveThroughTheStore) {
  ChannelStore store;
  // A store never filled: the fallback is I0.
  capabilities::Channel a{"", "dms-a"};
  EXPECT_EQ(GetImageSourceID(a, store), (std::pair<std::string, bool>{"I0", true}));

  store.Set({{"I0", {"dms-a", "I0", false}}, {"I1", {"dms-b", "I1", true}}, {"I2", {"", "I2", false}}});
  store.SetDMSMapping(ChannelStore::Mapping{{"dms-a", "I0"}, {"dms-b", "I1"}, {"dms-x", "I7"}});
  capabilities::DeviceCapabilityRequest doc;
  doc.Channels = {{"", "dms-b"}, {"", "dms-a"}};
  EXPECT_EQ(AffectedChannels(doc, store), (std::vector<std::string>{"I1", "I0"}));
  // Mapped to an image source without entry: the primary (I1) stands in.
  capabilities::Channel x{"", "dms-x"};
  EXPECT_EQ(GetImageSourceID(x, store), (std::pair<std::string, bool>{"I1", true}));
}

}  // namespace
}  // namespace vexo::channel
