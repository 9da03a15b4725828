/*
 * Checks the parsing of image-source ids, the contents of the three stores after filling and
 * mapping, and the snapshot behaviour of ConfigStore. The parsing tests are tables of ids with
 * expected numbers or errors. The store tests call InitConfigStores first and then, where cloud
 * ids matter, SetDMSChannelMapping. The ConfigStore tests use a small record of their own, so they
 * depend on no channel rules, and end with readers and writers on several threads.
 */
#include "src/infrastructure/config/channel/channel.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "src/logger/logger.h"

namespace vexo::channel {
namespace {

TEST(ImageSourceIndex, Table) {
  // The second number is what parseChannelIndex gives. For "I-1" it is 0 because -1 + 1 is 0,
  // whereas for "I1x" it is 0 because the id does not parse.
  struct {
    const char* id;
    int64_t index, channel;
  } cases[] = {{"I0", 0, 0},  {"I1", 1, 2},   {"I3", 3, 4},   {"I12", 12, 13}, {"I", 0, 0},   {"J3", 0, 0},
               {"X3", 0, 0},  {"Iabc", 0, 0}, {"", 0, 0},     {"I-1", -1, 0},  {"I-2", -2, -1}, {"I-3", -3, -2},
               {"I+4", 4, 5}, {"I1x", 0, 0},  {"I 1", 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(indexFromImageSource(c.id), c.index) << c.id;
    EXPECT_EQ(parseChannelIndex(c.id), c.channel) << c.id;
  }
  EXPECT_EQ((ChannelConfig{"", "I7", false}.OnDeviceIDIndex()), 7);
}

// Ids from the cloud or the camera that would index outside the channel list
// are refused before anyone indexes with them.
TEST(ImageSourceIndex, CheckedAgainstTheChannelCount) {
  // The two long numbers fail at different steps: -9223372036854775808 is the smallest int64, so
  // it parses and fails the range check, while the twenty digits do not fit and fail in the
  // parser.
  struct {
    const char* id;
    size_t count;
    int64_t index;  // -1: refused
    const char* error;
  } cases[] = {{"I0", 2, 0, ""},
               {"I1", 2, 1, ""},
               {"I2", 2, -1, "image source \"I2\" out of range: 2 channels"},
               {"I-1", 2, -1, "image source \"I-1\" out of range: 2 channels"},
               {"I-9223372036854775808", 2, -1, "out of range"},
               {"I99999999999999999999", 2, -1, "invalid image source id"},
               {"I0", 0, -1, "out of range: 0 channels"},
               {"X1", 2, -1, "invalid image source id \"X1\""},
               {"", 2, -1, "invalid image source id \"\""}};
  for (const auto& c : cases) {
    auto r = ImageSourceIndex(c.id, c.count);
    if (c.index >= 0) {
      ASSERT_TRUE(r) << c.id;
      EXPECT_EQ(*r, static_cast<size_t>(c.index)) << c.id;
    } else {
      ASSERT_FALSE(r) << c.id;
      EXPECT_TRUE(r.error().Contains(c.error)) << c.id << ": " << r.error().What();
    }
  }
}

// Each test makes its own three stores.
TEST(ChannelStores, InitGivesDefaultNamesAndOnlyI0IsPrimary) {
  Stores stores;
  RecordingStore& recordings = *stores.recordings;
  ChannelStore& channels = *stores.channels;
  AnalyticsStore& analytics = *stores.analytics;
  // "I1" is listed twice and "X3" is no image source. The stores are keyed by id, so three entries
  // remain, and "X3" keeps its own.
  InitConfigStores(stores, {"I0", "I1", "X3", "I1"});
  auto all = channels.GetAll();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ(channels.Get("I0").first, (ChannelConfig{"", "I0", true}));
  EXPECT_EQ(channels.Get("I1").first, (ChannelConfig{"", "I1", false}));
  EXPECT_EQ(channels.Get("X3").first, (ChannelConfig{"", "X3", false}));

  EXPECT_EQ(recordings.Get("I0").first, (RecordingConfig{"DefaultProfile", "VELMORA-RECORD-always", "", "", 1}));
  // Image source 1 gets the number 1 + 1 = 2, in the names as well as in the camera id.
  EXPECT_EQ(recordings.Get("I1").first,
            (RecordingConfig{"DefaultProfile-2", "VELMORA-RECORD-always-2", "", "", 2}));
  // The number for "X3" is 0, as for "I0", so both have the same recording defaults.
  EXPECT_EQ(recordings.Get("X3").first, recordings.Get("I0").first);
  EXPECT_EQ(analytics.Get("I0").first,
            (AxisObjectAnalyticsConfig{"Velmora Motion", "", "Velmora Motion Detection", ""}));
  // The scenario name takes its number without a hyphen, the rule name with one.
  EXPECT_EQ(analytics.Get("I1").first,
            (AxisObjectAnalyticsConfig{"Velmora Motion2", "", "Velmora Motion Detection-2", ""}));
}

TEST(ChannelStores, DMSMappingResolvesInEveryStore) {
  Stores stores;
  RecordingStore& recordings = *stores.recordings;
  ChannelStore& channels = *stores.channels;
  AnalyticsStore& analytics = *stores.analytics;
  InitConfigStores(stores, {"I0", "I1"});
  // With an empty mapping installed, a cloud id must not resolve even though the entries exist.
  channels.SetDMSMapping(ConfigStore<ChannelConfig>::Mapping{});
  recordings.SetDMSMapping(ConfigStore<RecordingConfig>::Mapping{});
  EXPECT_FALSE(recordings.GetByDMSChannel("cloud-1").second);

  logger::Capture cap;
  // "I0" is listed with a false flag, which clears the one InitConfigStores set. That leaves "I1"
  // as the single primary entry for the search at the end. "I9" has no entry and causes the
  // warning.
  SetDMSChannelMapping(stores, {{"cloud-1", {"cloud-1", "I1", true}},
                                    {"cloud-0", {"cloud-0", "I0", false}},
                                    {"cloud-9", {"cloud-9", "I9", false}}});
  EXPECT_EQ(channels.GetByDMSChannel("cloud-1").first, (ChannelConfig{"cloud-1", "I1", true}));
  EXPECT_EQ(channels.Get("I0").first, (ChannelConfig{"cloud-0", "I0", false}));
  // The recording entries themselves are not changed by the mapping; the cloud id leads to "I1"
  // and so to its default name.
  EXPECT_EQ(recordings.GetByDMSChannel("cloud-1").first.RecordingProfileName, "DefaultProfile-2");
  EXPECT_EQ(analytics.GetByDMSChannel("cloud-0").first.MotionScenarioName, "Velmora Motion");
  // Mapped, but the camera has no such image source.
  EXPECT_FALSE(recordings.GetByDMSChannel("cloud-9").second);
  EXPECT_FALSE(channels.GetByDMSChannel("unknown").second);
  EXPECT_NE(cap.Text().find("DMS OnDeviceID not found in ChannelConfigStore - mapping may fail"), std::string::npos);
  EXPECT_NE(cap.Text().find("cloud-9"), std::string::npos);
  auto [primary, found] = channels.FindFirst([](const ChannelConfig& c) { return c.IsPrimary; });
  ASSERT_TRUE(found);
  EXPECT_EQ(primary.OnDeviceID, "I1");
}

// A record with text and a number, so that a test can tell whether both were written together.
struct Rec {
  std::string name;
  int n = 0;
  bool operator==(const Rec&) const = default;
};

TEST(ConfigStore, EmptyStoreReportsNothing) {
  ConfigStore<Rec> s;
  EXPECT_FALSE(s.GetAll().has_value());  // none, not an empty map
  EXPECT_EQ(s.Get("I0"), (std::pair<Rec, bool>{Rec{}, false}));
  EXPECT_FALSE(s.GetByDMSChannel("c").second);
  EXPECT_FALSE(s.FindFirst([](const Rec&) { return true; }).second);
  s.Set({{"I0", {"a", 1}}});
  EXPECT_FALSE(s.GetByDMSChannel("c").second) << "no mapping yet";
  // Filling with an empty map still counts as filled: GetAll now gives a map, where it gave none
  // before.
  s.Set({});
  ASSERT_TRUE(s.GetAll().has_value());
  EXPECT_TRUE(s.GetAll()->empty());
}

TEST(ConfigStore, UpdatesCopyAndNeverTouchHeldSnapshots) {
  ConfigStore<Rec> s;
  // The store was never filled, so the updater gets a default record and raises n from 0 to 1.
  s.UpdateChannel("I2", [](Rec r) {
    r.n++;
    return r;
  });
  EXPECT_EQ(s.Get("I2").first, (Rec{"", 1}));  // made from the zero value in a new map

  // GetAll hands out a copy, so neither a changed nor an added entry in it may reach the store.
  auto copy = s.GetAll();
  (*copy)["I2"].name = "changed by caller";
  (*copy)["I5"] = {"x", 5};
  EXPECT_EQ(s.Get("I2").first.name, "");
  EXPECT_FALSE(s.Get("I5").second);

  // The other direction: a snapshot taken before an update must keep the old name.
  const auto before = s.GetAll();
  s.UpdateChannel("I2", [](Rec r) {
    r.name = "new";
    return r;
  });
  EXPECT_EQ(before->at("I2").name, "");
  EXPECT_EQ(s.Get("I2").first.name, "new");
}

TEST(ConfigStore, ConcurrentReadersSeeWholeSnapshotsAndNoUpdateIsLost) {
  ConfigStore<Rec> s;
  // The name is the number as text from the start, so the readers' check holds even before the
  // first write.
  s.Set({{"I0", {"0", 0}}, {"I1", {"0", 0}}});
  s.SetDMSMapping({{"c0", "I0"}, {"c1", "I1"}});
  constexpr int kWriters = 4, kUpdates = 500;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // This lookup goes through the mapping and then the entries while the writers replace
        // them. A mismatch between name and n would mean half of an update was seen.
        auto [v, found] = s.GetByDMSChannel("c1");
        // Each writer keeps name and n equal inside one entry.
        if (!found || v.name != std::to_string(v.n)) torn++;
        auto all = s.GetAll();
        if (!all || all->size() != 2) torn++;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kUpdates; ++i) {
        // The new value depends on the old one, so two updates that start from the same record
        // would lose a count.
        s.UpdateChannel("I1", [](Rec r) {
          r.n++;
          r.name = std::to_string(r.n);
          return r;
        });
      }
    });
  }
  // The writers are joined before done is set, so the readers keep checking for as long as there
  // are writes. They would loop forever if done were not set before their join.
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // 4 writers with 500 updates each must give exactly 2000; a lost update would leave less.
  EXPECT_EQ(s.Get("I1").first.n, kWriters * kUpdates);
}

}  // namespace
}  // namespace vexo::channel
