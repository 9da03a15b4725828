#include "src/infrastructure/sd/card_slot.h"

#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/platform/files/files.h"
#include "lib/platform/runtime/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/gate.h"
#include "tests/support/temp_dir.h"

namespace vexo::sd {
namespace {

namespace fs = std::filesystem;
using support::Eventually;

// The check before a write under the card's folder: a table that names the
// folder is a card; one that does not, or that cannot be read, is none, and the
// error names the folder.
TEST(RequireCard, AsksTheTableAtEachCall) {
  support::TempDir dir;
  const std::string card = (fs::path(dir.path()) / "SD_DISK").string();
  fs::create_directories(card);
  const std::string table = (fs::path(dir.path()) / "mountinfo").string();
  ASSERT_TRUE(files::WriteFileAtomic(table, "41 30 179:1 / " + card + " rw - vfat /dev/mmcblk0p1 rw\n", 0644));
  EXPECT_TRUE(RequireCard(card, table).has_value());

  ASSERT_TRUE(files::WriteFileAtomic(table, "22 1 0:21 / / rw - ext4 /dev/root rw\n", 0644));
  auto none = RequireCard(card, table);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "no SD card mounted at " + card);

  auto unreadable = RequireCard(card, table + ".missing");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_NE(unreadable.error().Text().find("failed to read the mount table"), std::string::npos);
}

// The real table in a mount namespace of the test's own (root only): a mount on
// the card's folder is the card, its removal leaves none, a card mounted again
// is a new mount, and every change wakes the watch without a timer.
class CardSlotNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace of the test's own here (needs root)";
    }
    fs::create_directories(point_);
    fs::create_directories(card_);
  }
  void TearDown() override { (void)::umount2(point_.c_str(), MNT_DETACH); }
  bool PutIn() { return ::mount(card_.c_str(), point_.c_str(), nullptr, MS_BIND, nullptr) == 0; }
  bool TakeOut() { return ::umount2(point_.c_str(), MNT_DETACH) == 0; }

  support::TempDir dir_;
  fs::path point_ = dir_ / "SD_DISK";
  fs::path card_ = dir_ / "card";
  std::shared_ptr<runtime::Runtime> rt_ = std::make_shared<runtime::Runtime>();
};

TEST_F(CardSlotNamespace, SeesACardComeAndGo) {
  // The mount point named through a link and with a trailing slash.
  fs::create_directory_symlink(point_, dir_ / "link");
  CardSlot slot({.MountPoint = dir_ / "link" + "/", .Runtime = rt_});
  std::atomic<int> changes{0};
  ASSERT_TRUE(slot.Watch([&] { changes++; }));
  EXPECT_EQ(slot.Card(), std::nullopt) << "the bare folder is no card";

  ASSERT_TRUE(PutIn());
  ASSERT_TRUE(Eventually([&] { return changes.load() >= 1; }));
  const auto first = slot.Card();
  ASSERT_TRUE(first.has_value());

  // Elsewhere in the table: a change, the same card.
  const int seen = changes.load();
  fs::create_directories(dir_ / "other");
  ASSERT_EQ(::mount("none", (dir_ / "other").c_str(), "tmpfs", 0, "size=64k"), 0);
  ASSERT_TRUE(Eventually([&] { return changes.load() > seen; }));
  EXPECT_EQ(slot.Card(), first);
  (void)::umount2((dir_ / "other").c_str(), MNT_DETACH);

  ASSERT_TRUE(TakeOut());
  ASSERT_TRUE(Eventually([&] { return !slot.Card().has_value(); }));
  ASSERT_TRUE(PutIn());
  ASSERT_TRUE(Eventually([&] { return slot.Card().has_value(); }));
  EXPECT_GT(slot.Card()->Arrival, first->Arrival) << "mounted again: a new arrival, whatever the mount's id";
  EXPECT_EQ(slot.Card(), slot.Card()) << "looking is no arrival";

  // Stopped: no more calls.
  slot.Stop();
  const int atStop = changes.load();
  ASSERT_TRUE(TakeOut());
  ASSERT_TRUE(PutIn());
  EXPECT_TRUE(slot.Card().has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(changes.load(), atStop);
}

// Nothing changes, nothing runs: the watch is no timer.
TEST_F(CardSlotNamespace, AQuietTableCallsNothing) {
  CardSlot slot({.MountPoint = point_.string(), .Runtime = rt_});
  std::atomic<int> changes{0};
  ASSERT_TRUE(slot.Watch([&] { changes++; }));
  ASSERT_TRUE(PutIn());
  ASSERT_TRUE(Eventually([&] { return changes.load() >= 1; }));
  const int after = changes.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(changes.load(), after);
}

// Another mount in place of the last one is a new arrival, looked at or not in
// between: a file system stacked over the card, and the card under it uncovered
// again when that one goes.
TEST_F(CardSlotNamespace, AnotherMountInPlaceOfTheLastIsANewArrival) {
  CardSlot slot({.MountPoint = point_.string(), .Runtime = rt_});
  auto tmpfs = [&] { return ::mount("none", point_.c_str(), "tmpfs", 0, "size=64k") == 0; };
  ASSERT_TRUE(tmpfs());
  const auto card = slot.Card();
  ASSERT_TRUE(card.has_value());
  ASSERT_TRUE(tmpfs());  // stacked over it
  const auto over = slot.Card();
  ASSERT_TRUE(over.has_value());
  EXPECT_NE(over->Mount, card->Mount);
  EXPECT_GT(over->Arrival, card->Arrival);
  ASSERT_TRUE(TakeOut());  // the one on top goes: the card is seen again
  const auto uncovered = slot.Card();
  ASSERT_TRUE(uncovered.has_value());
  EXPECT_EQ(uncovered->Mount, card->Mount);
  EXPECT_GT(uncovered->Arrival, over->Arrival);
}

// The watch is waiting when Watch returns: a card put in at once is reported,
// also while another runtime thread sits in the kernel's wait (which takes the
// table's wake-up and drops it when no wait is queued yet).
TEST_F(CardSlotNamespace, TheFirstWaitIsInPlaceWhenWatchReturns) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto rt = std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.threads = 2, .name = "slot-test"});
    CardSlot slot({.MountPoint = point_.string(), .Runtime = rt});
    std::atomic<int> changes{0};
    ASSERT_TRUE(slot.Watch([&] { changes++; }));
    ASSERT_TRUE(PutIn());
    EXPECT_TRUE(Eventually([&] { return changes.load() >= 1; }, std::chrono::seconds(5)));
    slot.Stop();
    ASSERT_TRUE(TakeOut());
  }
}

// The watch looks at the slot itself at each change: the same card taken out
// and put back (a mount the table may describe exactly as before, id and all)
// is a new arrival even when the callback's owner only looks afterwards.
TEST_F(CardSlotNamespace, TheWatchLooksAtTheSlotAtEachChange) {
  CardSlot slot({.MountPoint = point_.string(), .Runtime = rt_});
  std::atomic<int> changes{0};
  ASSERT_TRUE(slot.Watch([&] { changes++; }));
  ASSERT_TRUE(PutIn());
  ASSERT_TRUE(Eventually([&] { return changes.load() >= 1; }));
  const auto first = slot.Card();
  ASSERT_TRUE(first.has_value());

  int seen = changes.load();
  ASSERT_EQ(::umount2(point_.c_str(), 0), 0);
  ASSERT_TRUE(Eventually([&] { return changes.load() > seen; }));
  seen = changes.load();
  ASSERT_TRUE(PutIn());
  ASSERT_TRUE(Eventually([&] { return changes.load() > seen; }));
  const auto back = slot.Card();
  ASSERT_TRUE(back.has_value());
  EXPECT_GT(back->Arrival, first->Arrival);
}

// A change made while the callback runs wakes the watch again: the next wait is
// queued before the callback. Two runtime threads, so that the other one is in
// the kernel's wait while the callback runs, as in the process.
TEST_F(CardSlotNamespace, AChangeDuringTheCallbackIsReported) {
  auto rt = std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.threads = 2, .name = "slot-test"});
  CardSlot slot({.MountPoint = point_.string(), .Runtime = rt});
  support::Gate inCallback, changed;
  std::atomic<int> changes{0};
  ASSERT_TRUE(slot.Watch([&] {
    if (changes++ == 0) {
      inCallback.Open();
      changed.Wait();  // the test changes the table meanwhile (in its own namespace)
    }
  }));
  ASSERT_TRUE(PutIn());
  ASSERT_TRUE(inCallback.Wait());
  ASSERT_TRUE(TakeOut());
  // Give the other runtime thread the kernel's word on that change before the
  // callback ends, as a busy process would.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  changed.Open();
  EXPECT_TRUE(Eventually([&] { return changes.load() >= 2; })) << "the removal made during the callback";
  EXPECT_FALSE(slot.Card().has_value());
  slot.Stop();
}

TEST(CardSlot, ATableThatCannotBeOpenedIsAnError) {
  support::TempDir dir;
  CardSlot slot({.MountPoint = dir.path(), .MountTable = dir / "missing", .Runtime = {}});
  EXPECT_FALSE(slot.Watch([] {}));
  EXPECT_EQ(slot.Card(), std::nullopt);
}

}  // namespace
}  // namespace vexo::sd
