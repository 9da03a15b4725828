// The SD card on its own, over a fake of the storage seam: the start-up series
// and its back-off, the watch of the slot (a card put in, taken out, replaced),
// the stop, the run-time passphrase backup, and the card's folder.
#include "src/application/card/card.h"
#include "src/application/card/folder.h"

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/httplib/network/retry_after.h"
#include "lib/platform/files/files.h"
#include "lib/platform/http/http.h"
#include "src/logger/logger.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace vexo::card {
namespace {

namespace fs = std::filesystem;
using lifecycle::CardSetUp;
using ::testing::ElementsAre;

using namespace std::chrono_literals;

Error Sentinel(const std::string& text) { return errors::Error::New(text); }

struct Calls {
  std::mutex mu;
  std::vector<std::string> log;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    log.push_back(std::move(s));
  }
  int Count(const std::string& s) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count(log.begin(), log.end(), s));
  }
};

// What the storage answers; each function may be replaced by a test.
struct Script {
  std::function<Result<CardSetUp>()> EnsureDiskSetup = []() -> Result<CardSetUp> { return CardSetUp::AsItWas; };
  std::function<Result<void>()> BackupPassphrase = [] { return errors::Ok(); };
  // The card slot: the mount on DISK_LOCATION, and the watch on the mount table.
  struct Slot {
    std::mutex mu;
    std::optional<uint64_t> card = 1;
    std::function<void()> onChange;
    int lookups = 0;
    // The mount table changes: now `now` is on the card's mount point.
    void Change(std::optional<uint64_t> now) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu);
        card = now;
        fn = onChange;
      }
      if (fn) fn();
    }
    int Lookups() {
      std::lock_guard lk(mu);
      return lookups;
    }
  };
  std::shared_ptr<Slot> slot = std::make_shared<Slot>();
  Error noSD = Sentinel("no SD card detected");
};

class FakeStorage : public lifecycle::Storage {
 public:
  FakeStorage(std::shared_ptr<Script> s, std::shared_ptr<Calls> c) : s_(std::move(s)), c_(std::move(c)) {}
  Result<void> BackupPassphraseToCloud(const Context&) override {
    c_->Add("BackupPassphrase");
    return s_->BackupPassphrase();
  }
  Result<CardSetUp> EnsureDiskSetup(const Context&) override {
    c_->Add("EnsureDiskSetup");
    return s_->EnsureDiskSetup();
  }
  bool IsNoSDCardDetected(const Error& e) override { return e == s_->noSD; }
  Result<void> WaitForDiskReady(const Context&) override { return errors::Ok(); }
  Result<void> SetMaxAgeDefault(const Context&, const std::string&) override { return errors::Ok(); }
  Result<void> VerifyCriticalFiles() override { return errors::Ok(); }
  Result<void> EnableFileLogging() override { return errors::Ok(); }
  std::optional<uint64_t> MountedCard() override {
    std::lock_guard lk(s_->slot->mu);
    s_->slot->lookups++;
    return s_->slot->card;
  }
  Result<void> WatchCard(std::function<void()> onChange) override {
    std::lock_guard lk(s_->slot->mu);
    s_->slot->onChange = std::move(onChange);
    return errors::Ok();
  }
  Result<void> PrepareCard() override {
    c_->Add("PrepareCard");
    return errors::Ok();
  }

 private:
  std::shared_ptr<Script> s_;
  std::shared_ptr<Calls> c_;
};

size_t LinesWith(const logger::Capture& logs, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : logs.Lines()) n += line.find(text) != std::string::npos;
  return n;
}

// The start-up back-off the card shares with the onboarding loop, and the
// run-time backup's own first wait (capped at the same maximum).
struct Backoffs {
  std::chrono::nanoseconds backoffInitial = 1ms;
  std::chrono::nanoseconds backoffMax = 4ms;
  std::chrono::nanoseconds passphraseBackoff = 500ms;
};

class CardTest : public ::testing::Test {
 protected:
  CardTest() { std::tie(ctx_, cancel_) = context::WithCancel(Context::Background()); }
  void TearDown() override { cancel_(); }

  // The card as init starts it, over the script of now.
  std::unique_ptr<Card> Start(Backoffs s = {}) {
    backoff_ = std::make_shared<backoff::Backoff>(s.backoffInitial, s.backoffMax);
    auto card = std::make_unique<Card>(
        Card::Options{.PassphraseBackoff = s.passphraseBackoff, .PassphraseBackoffMax = s.backoffMax});
    lifecycle::Local l;
    l.ctx = ctx_;
    l.storage = std::make_shared<FakeStorage>(script_, calls_);
    l.backoff = backoff_;
    EXPECT_TRUE(card->Start(l));
    return card;
  }

  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<backoff::Backoff> backoff_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
};

TEST_F(CardTest, DiskSetupRetriesWithTheBackoffUntilNoCard) {
  std::atomic<int> n{0};
  script_->EnsureDiskSetup = [&]() -> Result<CardSetUp> {
    if (++n < 3) return errors::Fail(Sentinel("camera busy"));
    return errors::Fail(script_->noSD);
  };
  auto card = Start();
  for (int i = 0; i < 500 && n.load() < 3; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(n.load(), 3);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(n.load(), 3) << "no card: the task ends";
  EXPECT_EQ(backoff_->Attempts(), 2u);
}

// After the start-up set-up the card slot is watched, whatever the log
// settings: a card taken out is noted, a card put in is set up once and gets
// its folders; a change of the mount table elsewhere, and the set-up's own
// mounting of the card again, set nothing up; and nothing runs between changes.
TEST_F(CardTest, ACardPutInIsSetUpOnceAndGetsItsFolders) {
  auto& slot = *script_->slot;
  script_->EnsureDiskSetup = [&]() -> Result<CardSetUp> {
    // The set-up of a new card mounts it again (a new mount id).
    std::optional<uint64_t> now;
    {
      std::lock_guard lk(slot.mu);
      now = slot.card;
    }
    if (now != 2) return CardSetUp::AsItWas;
    slot.Change(3);
    return CardSetUp::MountedAgain;
  };
  auto card = Start();
  using support::Eventually;
  // The series looks before it asks the camera, and once more when it ends.
  ASSERT_TRUE(Eventually([&] { return calls_->Count("EnsureDiskSetup") == 1 && slot.Lookups() == 2; }));

  // Something else mounted: the card is the same one.
  slot.Change(1);
  ASSERT_TRUE(Eventually([&] { return slot.Lookups() == 3; }));
  // Taken out.
  slot.Change(std::nullopt);
  ASSERT_TRUE(Eventually([&] { return slot.Lookups() == 4; }));
  EXPECT_EQ(calls_->Count("EnsureDiskSetup"), 1);
  EXPECT_EQ(calls_->Count("PrepareCard"), 0);

  // A new card: set up, mounted again by its set-up, and given its folders once.
  slot.Change(2);
  ASSERT_TRUE(Eventually([&] { return calls_->Count("PrepareCard") == 1; }));
  // The set-up's own mount woke the job once more; it found the card it set up.
  ASSERT_TRUE(Eventually([&] { return slot.Lookups() >= 7; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls_->Count("EnsureDiskSetup"), 2);
  EXPECT_EQ(calls_->Count("PrepareCard"), 1);
  EXPECT_EQ(slot.Lookups(), 7) << "no look at the slot without a change";
}

// A set-up that fails on a card waits the back-off's time even when its own
// unmount and mount wake the job; the card's removal ends the waiting at once,
// and the next card is set up without waiting out the back-off.
TEST_F(CardTest, AFailingCardSetUpKeepsTheBackoffPaceUntilTheCardGoes) {
  auto& slot = *script_->slot;
  std::atomic<bool> failing{false};
  script_->EnsureDiskSetup = [&]() -> Result<CardSetUp> {
    if (!failing) return CardSetUp::AsItWas;
    slot.Change(slot.Lookups() + 100);  // unmounted and mounted again by the failed format
    return errors::Fail(Sentinel("disk formatting error - job failed"));
  };
  auto card = Start({.backoffInitial = std::chrono::hours(1), .backoffMax = std::chrono::hours(1)});
  using support::Eventually;
  ASSERT_TRUE(Eventually([&] { return slot.Lookups() == 2; }));

  failing = true;
  slot.Change(2);
  ASSERT_TRUE(Eventually([&] { return calls_->Count("EnsureDiskSetup") == 2; }));
  // The failed set-up's own mount woke the job: it looked, and waits on.
  ASSERT_TRUE(Eventually([&] { return slot.Lookups() >= 4; }));
  EXPECT_EQ(calls_->Count("EnsureDiskSetup"), 2);

  failing = false;
  slot.Change(std::nullopt);
  ASSERT_TRUE(Eventually([&] { return slot.Lookups() >= 5; }));
  slot.Change(7);
  ASSERT_TRUE(Eventually([&] { return calls_->Count("PrepareCard") == 1; })) << "the next card, at once";
  EXPECT_EQ(calls_->Count("EnsureDiskSetup"), 3);
}

// The slot is asked again once a card's set-up is over: a card gone meanwhile
// (the last of a stack of mounts taken away with it) is a removal and gets
// nothing made; another card in its place is set up in turn, and only that one
// gets its folders.
TEST_F(CardTest, ACardGoneOrReplacedDuringItsSetUpGetsNothingMade) {
  struct Case {
    std::string name;
    std::optional<uint64_t> meanwhile;
    CardSetUp done;
    int setUps, prepared;
    size_t removed;
  };
  for (const Case& c : {Case{"gone", std::nullopt, CardSetUp::AsItWas, 2, 0, 1},
                        Case{"gone once mounted again", std::nullopt, CardSetUp::MountedAgain, 2, 0, 1},
                        Case{"replaced", 5, CardSetUp::AsItWas, 3, 1, 0}}) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<Script>();
    calls_ = std::make_shared<Calls>();
    auto& slot = *script_->slot;
    script_->EnsureDiskSetup = [&]() -> Result<CardSetUp> {
      std::optional<uint64_t> now;
      {
        std::lock_guard lk(slot.mu);
        now = slot.card;
      }
      if (now != 2) return CardSetUp::AsItWas;
      slot.Change(c.meanwhile);
      return c.done;
    };
    logger::Capture logs;
    auto card = Start();
    using support::Eventually;
    ASSERT_TRUE(Eventually([&] { return slot.Lookups() == 2; }));
    slot.Change(2);
    ASSERT_TRUE(Eventually([&] { return calls_->Count("EnsureDiskSetup") == c.setUps; }));
    ASSERT_TRUE(Eventually([&] { return calls_->Count("PrepareCard") == c.prepared; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls_->Count("EnsureDiskSetup"), c.setUps);
    EXPECT_EQ(calls_->Count("PrepareCard"), c.prepared);
    EXPECT_EQ(LinesWith(logs, "SD card removed"), c.removed) << logs.Text();
    EXPECT_EQ(LinesWith(logs, "SD card set up"), static_cast<size_t>(c.prepared)) << logs.Text();
  }
}

// A set-up that the stop cuts short is no failure: it logs no ERROR and is not
// tried again.
TEST_F(CardTest, ACardSetUpCutShortByTheStopLogsNoError) {
  auto& slot = *script_->slot;
  std::atomic<bool> inSetUp{false};
  Context appCtx = ctx_;
  script_->EnsureDiskSetup = [&]() -> Result<CardSetUp> {
    std::optional<uint64_t> now;
    {
      std::lock_guard lk(slot.mu);
      now = slot.card;
    }
    if (now != 2) return CardSetUp::AsItWas;
    inSetUp = true;
    appCtx.WaitFor(std::chrono::seconds(20));
    return errors::Fail(appCtx.Err());
  };
  logger::Capture logs;
  auto card = Start();
  using support::Eventually;
  ASSERT_TRUE(Eventually([&] { return slot.Lookups() == 2; }));
  slot.Change(2);
  ASSERT_TRUE(Eventually([&] { return inSetUp.load(); }));
  // The stop: the application context ends, then the card is stopped.
  cancel_();
  ASSERT_TRUE(card->Stop(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return calls_->Count("EnsureDiskSetup") == 2 && appCtx.Done(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(LinesWith(logs, "error setting up disk"), 0u) << logs.Text();
  EXPECT_EQ(calls_->Count("EnsureDiskSetup"), 2);
}

// A card mounted while the start-up series ends, after the camera was asked
// (with no card yet, or with the card before it in), is set up once by the watch.
TEST_F(CardTest, ACardMountedAsTheStartUpSeriesEndsIsSetUpOnce) {
  struct Case {
    std::string name;
    std::optional<uint64_t> atStart;
    bool cameraSeesACard;
  };
  for (const Case& c : {Case{"no card before", std::nullopt, false}, Case{"another card before", 1, true}}) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<Script>();
    calls_ = std::make_shared<Calls>();
    auto& slot = *script_->slot;
    slot.card = c.atStart;
    std::atomic<int> calls{0};
    script_->EnsureDiskSetup = [&]() -> Result<CardSetUp> {
      if (++calls > 1) return CardSetUp::AsItWas;
      slot.Change(2);  // the series' answer is on its way
      if (!c.cameraSeesACard) return errors::Fail(script_->noSD);
      return CardSetUp::AsItWas;
    };
    logger::Capture logs;
    auto card = Start();
    using support::Eventually;
    ASSERT_TRUE(Eventually([&] { return calls_->Count("PrepareCard") == 1; })) << logs.Text();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls_->Count("EnsureDiskSetup"), 2);
    EXPECT_EQ(calls_->Count("PrepareCard"), 1);
    EXPECT_EQ(LinesWith(logs, "SD card mounted"), 1u);
  }
}

// A card set up while the device is online has its passphrase backed up, as
// start-up backs up its own: tried again with the back-off until the cloud
// takes it, then nothing more. A set-up that the camera first answers with "no
// card" (its disk list behind the mount) says "SD card mounted" once.
TEST_F(CardTest, ACardSetUpWhileOnlineHasItsPassphraseBackedUpUntilTheCloudTakesIt) {
  auto& slot = *script_->slot;
  std::atomic<int> backups{0};
  script_->BackupPassphrase = [&]() -> Result<void> {
    const int n = ++backups;
    if (n == 2 || n == 3) return errors::Fail(Sentinel("cloud busy"));
    return errors::Ok();
  };
  std::atomic<int> setUps{0};
  script_->EnsureDiskSetup = [&]() -> Result<CardSetUp> {
    const int n = ++setUps;
    if (n == 2) return errors::Fail(script_->noSD);
    return n == 1 ? CardSetUp::AsItWas : CardSetUp::MountedAgain;
  };
  logger::Capture logs;
  using support::Eventually;
  bool backedUp = false;
  int later = 0;
  // Once online, as start-up leaves it after its own backup.
  const auto online = [&] {
    EXPECT_EQ(backups.load(), 1) << "start-up's own backup";
    slot.Change(2);
    backedUp = Eventually([&] { return backups.load() == 4; });
    std::this_thread::sleep_for(20ms);
    later = backups.load();
  };
  auto card = Start();
  ASSERT_TRUE(Eventually([&] { return slot.Lookups() == 2; })) << "the series is over";
  ASSERT_TRUE(card->BackUpPassphrase(ctx_));
  online();
  EXPECT_TRUE(backedUp) << logs.Text();
  EXPECT_EQ(LinesWith(logs, "failed to register encryption passphrase"), 2u);
  EXPECT_EQ(LinesWith(logs, "SD card mounted"), 1u) << logs.Text();
  EXPECT_EQ(calls_->Count("PrepareCard"), 1);
  EXPECT_EQ(later, 4) << "nothing more once the cloud has it";
}

// The run-time backup's waits come from a back-off of its own: the start-up's,
// drawn to its cap by a long busy spell, does not pace it; a busy cloud's
// Retry-After does; and a backup that succeeds starts it over for the next card.
TEST_F(CardTest, TheRunTimePassphraseBackupBacksOffOnItsOwn) {
  auto& slot = *script_->slot;
  std::atomic<int> backups{0};
  script_->BackupPassphrase = [&]() -> Result<void> {
    switch (++backups) {
      case 2:
      case 5: return errors::Fail(Sentinel("cloud out of reach"));
      case 3: {
        http::Header h;
        h.Set("Retry-After", "1");
        return errors::Fail(network::WithRetryAfter(Sentinel("cloud busy"), 503, h));
      }
      default: return errors::Ok();
    }
  };
  logger::Capture logs;
  bool firstCard = false, secondCard = false;
  const auto online = [&] {
    for (int i = 0; i < 20; ++i) (void)backoff_->Next();  // start-up's busy spell
    slot.Change(2);
    firstCard = support::Eventually([&] { return backups.load() == 4; });
    slot.Change(3);
    secondCard = support::Eventually([&] { return backups.load() == 6; });
  };
  auto card = Start({.backoffInitial = 1ms, .backoffMax = 10s, .passphraseBackoff = 1ms});
  ASSERT_TRUE(support::Eventually([&] { return slot.Lookups() == 2; })) << "the series is over";
  ASSERT_TRUE(card->BackUpPassphrase(ctx_));
  online();
  EXPECT_TRUE(firstCard) << logs.Text();
  EXPECT_TRUE(secondCard) << logs.Text();
  std::vector<int64_t> waitsMs;
  const std::string field = "\"retryIn\":";
  for (const std::string& line : logs.Lines()) {
    if (line.find("failed to register encryption passphrase") == std::string::npos) continue;
    const size_t at = line.find(field);
    ASSERT_NE(at, std::string::npos) << line;
    waitsMs.push_back(std::llround(std::stod(line.substr(at + field.size())) * 1000));
  }
  EXPECT_THAT(waitsMs, ElementsAre(1, 1000, 1)) << "its own first wait, the Retry-After, its first wait again";
}

// The card's folder, made only on a card mounted on the disk location now: with
// its parents and mode 0777 under a narrowing mask when missing, set to 0777
// when present with a narrower mode, and nothing made without a card.
TEST(CardFolder, MadeOpenToAllAndOnlyOnACard) {
  support::TempDir tmp{"vexo-card-folder"};
  const std::string disk = tmp.path() + "/sd";
  const std::string folder = disk + "/velmora";
  const std::string table = tmp.path() + "/mountinfo";
  const auto mount = [&](bool in) {
    const std::string card = "41 30 179:1 / " + files::ResolvedMountPoint(disk) + " rw - vfat /dev/mmcblk0p1 rw\n";
    ASSERT_TRUE(files::WriteFileAtomic(table, "22 1 0:21 / / rw - ext4 /dev/root rw\n" + (in ? card : ""), 0644));
  };
  const auto mode = [&]() -> int {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
  };
  const mode_t before = ::umask(022);

  mount(false);
  auto none = EnsureFolder(disk, table);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(),
            "[ensureVelmoraDataFolder] Failed to create directory " + folder + ": no SD card mounted at " + disk);
  EXPECT_FALSE(fs::exists(disk));

  mount(true);
  EXPECT_TRUE(EnsureFolder(disk, table));
  EXPECT_EQ(mode(), 0777) << "made with its parents";
  ::chmod(folder.c_str(), 0700);
  EXPECT_TRUE(EnsureFolder(disk, table));
  EXPECT_EQ(mode(), 0777) << "present with a narrower mode";
  ::umask(before);
}

}  // namespace
}  // namespace vexo::card
