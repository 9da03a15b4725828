// The real agent, online, while its SD card is pulled and another put in. The
// test runs in a mount namespace of its own (root only; skipped elsewhere), in
// which the card is a folder mounted on the agent's DISK_LOCATION: pulling it
// leaves the bare folder under it, the device's own storage, as on the camera.
// The camera double reports the card as the camera would: "disconnected" while
// it is out, a new card as an unencrypted vfat disk.
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/agent_env.h"
#include "tests/e2e/card_mount.h"
#include "tests/e2e/process.h"
#include "tests/fakes/onboarding/onboarding_doubles.h"
#include "tests/fakes/video_manager_double.h"

namespace vexo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;

const std::string kBinary = VEXO_BINARY;
const std::string kInitialPassword = "e2e-initial-root-pw";
const std::string kListening = "listening on shutdown signals";
const std::string kLogUnderCard = "velmora/vexo-data/logs/vexo.log";
// A bound against a hang for a card's set-up as the agent sees it (a minute,
// with room for a slow, busy machine), not a measure of speed.
constexpr auto kSetUpLimit = 90s;

class SDCard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateMountNamespace()) {
      GTEST_SKIP() << "no mount namespace of the test's own here (needs root)";
    }
    fakes::OnboardingDoubles::Options o;
    o.initial_password = kInitialPassword;
    doubles_ = std::make_unique<fakes::OnboardingDoubles>(o);
    ASSERT_TRUE(doubles_->Start());
    ASSERT_TRUE(vm_.Start());
    for (const char* d : {"localdata", "flash", "sd", "card1", "card2"}) fs::create_directories(Wd() / d);
    // The maker folder of the first card, not yet shared: the apps' check opens
    // it up once at its first pass (StartOnline waits for that).
    fs::create_directories(Wd() / "card1/velmora");
    fs::permissions(Wd() / "card1/velmora", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                 fs::perms::others_read | fs::perms::others_exec);
    ASSERT_EQ(::mount((Wd() / "card1").c_str(), Bare().c_str(), nullptr, MS_BIND, nullptr), 0);
  }
  void TearDown() override {
    agent_.reset();
    while (::umount2(Bare().c_str(), MNT_DETACH) == 0) {
    }
  }

  fs::path Wd() const { return wd_.path(); }
  fs::path Bare() const { return Wd() / "sd"; }

  std::map<std::string, std::string> Env(bool fileLog) const {
    auto env = AgentEnv(*doubles_, wd_.path(), 0, kInitialPassword);
    env.merge(VideoManagerAt(vm_));
    if (fileLog) {
      env["LOG_FILE_ENABLE"] = "true";
      env["LOG_FILE_PATH"] = (Bare() / kLogUnderCard).string();
      env["LOG_FILE_LEVEL"] = "debug";
    }
    return env;
  }

  void StartOnline(bool fileLog) {
    agent_ = std::make_unique<Child>(kBinary, std::vector<std::string>{"server"}, Env(fileLog), wd_.path());
    ASSERT_TRUE(agent_->WaitForOutput(kListening, kOnlineLimit)) << agent_->Out() << agent_->Err();
    // The apps' check makes the maker folder under the disk location at its first
    // pass, card or not; it runs beside the rest of the start-up, so a card pulled
    // before it would find the folder made where the card was. The pulls wait.
    const fs::path maker = Wd() / "card1/velmora";
    for (auto end = Clock::now() + kSetUpLimit;
         Clock::now() < end && fs::status(maker).permissions() != fs::perms::all;) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(fs::status(maker).permissions(), fs::perms::all) << agent_->Out();
  }

  // The camera loses the card and the mount goes: the bare folder is left.
  void Pull() {
    doubles_->Disks().Update([](fakes::DiskState& d) { d.status = "disconnected"; });
    ASSERT_EQ(::umount2(Bare().c_str(), MNT_DETACH), 0);
  }
  // A new card, as the camera mounts it: vfat, not encrypted.
  void PutIn(const fs::path& card) {
    doubles_->Disks().Update([](fakes::DiskState& d) {
      d.status = "OK";
      d.filesystem = "vfat";
      d.encryptionenabled = "false";
      d.diskencrypted = "false";
    });
    ASSERT_EQ(::mount(card.c_str(), Bare().c_str(), nullptr, MS_BIND, nullptr), 0);
  }

  size_t Count(const std::string& text) const {
    const std::string out = agent_->Out();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) n++;
    return n;
  }
  // The camera's disk operations after the first `from`.
  std::vector<std::string> OperationsFrom(size_t from) const {
    auto ops = doubles_->Disks().Operations();
    return {ops.begin() + static_cast<std::ptrdiff_t>(std::min(from, ops.size())), ops.end()};
  }
  // Waits until the card's set-up has mounted it again; the time it took.
  std::chrono::milliseconds WaitForSetUp(size_t opsBefore, Clock::time_point since) {
    for (auto end = since + kSetUpLimit; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
      auto ops = OperationsFrom(opsBefore);
      if (!ops.empty() && ops.back() == "mount") break;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  }

  // Camera jobs that end at their first poll, so that a card's set-up takes as
  // long as its requests, not the agent's pauses between polls of a job.
  void QuickJobs() {
    for (const char* op : {fakes::CameraDisks::kMount, fakes::CameraDisks::kUnmount, fakes::CameraDisks::kFormat}) {
      doubles_->Disks().Script(op, fakes::JobScript{.polls = 0});
    }
  }

  // Waits until the output holds text at least n times.
  bool WaitForCount(const std::string& text, size_t n, std::chrono::seconds limit) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      if (Count(text) >= n) return true;
    }
    return Count(text) >= n;
  }

  support::TempDir wd_;
  std::unique_ptr<fakes::OnboardingDoubles> doubles_;
  fakes::VideoManagerDouble vm_;  // the health job's probe, on a port of its own
  std::unique_ptr<Child> agent_;
};

// A moment in the camera's answers where the test acts: the camera double's
// thread that is about to answer a disk listing tells the test and waits
// (bounded) until the test has changed the mount table. The changes are made
// on the test's own thread, which is in the test's mount namespace.
class AtListing {
 public:
  explicit AtListing(fakes::CameraDisks& disks) : disks_(disks) {
    disks_.OnList([st = st_] {
      std::unique_lock lk(st->mu);
      if (!st->armed || st->asked) return;
      st->asked = true;
      st->cv.notify_all();
      st->cv.wait_for(lk, 30s, [&] { return st->done; });
    });
  }
  ~AtListing() {
    Done();
    disks_.OnList(nullptr);
  }
  // From now on: the next listing is the one.
  void Arm() {
    std::lock_guard lk(st_->mu);
    st_->armed = true;
  }
  bool WaitAsked(std::chrono::seconds limit) {
    std::unique_lock lk(st_->mu);
    return st_->cv.wait_for(lk, limit, [&] { return st_->asked; });
  }
  void Done() {
    std::lock_guard lk(st_->mu);
    st_->done = true;
    st_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false, asked = false, done = false;
  };
  fakes::CameraDisks& disks_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// With the file log on (its buffer flushed every 30 s, as in the field): while
// the card is out (45 s, then for good, through the agent's stop and its last
// flush) not a byte lands under the bare folder, and once the next card is set
// up the log goes on on it.
TEST_F(SDCard, TheFileLogNeverWritesUnderTheBareFolderAndGoesOnOnTheNextCard) {
  StartOnline(true);
  ASSERT_TRUE(fs::exists(Wd() / "card1" / kLogUnderCard)) << agent_->Out();
  Contents worst;
  auto watchBare = [&](std::chrono::seconds span) {
    for (auto end = Clock::now() + span; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
      const Contents c = Under(Bare());
      worst.entries = std::max(worst.entries, c.entries);
      worst.bytes = std::max(worst.bytes, c.bytes);
    }
  };

  const size_t opsBefore = doubles_->Disks().Operations().size();
  Pull();
  watchBare(45s);
  EXPECT_EQ(worst.bytes, 0u);
  EXPECT_EQ(worst.entries, 0u);

  const auto in = Clock::now();
  PutIn(Wd() / "card2");
  const auto took = WaitForSetUp(opsBefore, in);
  EXPECT_THAT(OperationsFrom(opsBefore), ElementsAre("unmount", "encrypt", "format ext4", "mount"));
  std::cerr << "file log on: the new card set up " << took.count() << " ms after it was mounted\n";
  const fs::path log = Wd() / "card2" / kLogUnderCard;
  auto bytes = [&] {
    std::error_code ec;
    const auto n = fs::file_size(log, ec);
    return ec ? uintmax_t{0} : n;
  };
  for (auto end = Clock::now() + kSetUpLimit; Clock::now() < end && bytes() == 0;) std::this_thread::sleep_for(20ms);
  EXPECT_GT(bytes(), 0u) << "the log goes on on the next card\n" << agent_->Out();
  EXPECT_EQ(fs::status(Wd() / "card2/velmora").permissions(), fs::perms::all);

  // Out for good, over two of the buffer's flushes, and the agent stopped:
  // still nothing under the bare folder.
  Pull();
  watchBare(70s);
  agent_->Signal(SIGTERM);
  ProcessResult r = agent_->Wait(30s);
  EXPECT_TRUE(r.exited && r.status == 0) << r.out;
  const Contents last = Under(Bare());
  EXPECT_EQ(last.entries, 0u);
  EXPECT_EQ(worst.bytes + last.bytes, 0u);
  std::cerr << "bytes under the bare card folder while the card was out: " << worst.bytes + last.bytes << "\n";
  EXPECT_EQ(OperationsFrom(opsBefore).size(), 4u) << "the card was set up once";
}

// With the file log off a new card is noticed all the same, set up once and
// given its folder.
TEST_F(SDCard, WithTheFileLogOffANewCardIsSetUpOnce) {
  StartOnline(false);
  const size_t opsBefore = doubles_->Disks().Operations().size();
  Pull();
  ASSERT_TRUE(agent_->WaitForOutput("SD card removed", 30s)) << agent_->Out();

  const auto in = Clock::now();
  PutIn(Wd() / "card2");
  const auto took = WaitForSetUp(opsBefore, in);
  EXPECT_THAT(OperationsFrom(opsBefore), ElementsAre("unmount", "encrypt", "format ext4", "mount")) << agent_->Out();
  std::cerr << "file log off: the new card set up " << took.count() << " ms after it was mounted\n";
  ASSERT_TRUE(agent_->WaitForOutput("SD card set up", 30s)) << agent_->Out();
  EXPECT_EQ(fs::status(Wd() / "card2/velmora").permissions(), fs::perms::all);
  EXPECT_FALSE(fs::exists(Wd() / "card2/velmora/vexo-data")) << "no log folder without the file log";

  agent_->Signal(SIGTERM);
  ProcessResult r = agent_->Wait(30s);
  EXPECT_TRUE(r.exited && r.status == 0) << r.out;
  EXPECT_EQ(OperationsFrom(opsBefore).size(), 4u) << "the card was set up once";
  EXPECT_EQ(Count("SD card set up"), 1u);
}


// A second file system mounted over the card (a bind mount by another process),
// then both taken away within milliseconds: the top one, and the card under it
// while the agent asks the camera about what it found there (the camera's disk
// list still says the card is in). That is the card's removal: "SD card
// removed", and nothing made under the bare folder, ever.
TEST_F(SDCard, TwoStackedMountsRemovedAtOnceAreARemoval) {
  StartOnline(true);
  ASSERT_EQ(::mount((Wd() / "card1").c_str(), Bare().c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_TRUE(WaitForCount("SD card set up", 1, kSetUpLimit)) << agent_->Out();
  const size_t setUps = Count("SD card set up");

  Contents worst;
  auto watchBare = [&] {
    const Contents c = Under(Bare());
    worst.entries = std::max(worst.entries, c.entries);
    worst.bytes = std::max(worst.bytes, c.bytes);
  };
  {
    AtListing listing(doubles_->Disks());
    listing.Arm();
    ASSERT_EQ(::umount2(Bare().c_str(), MNT_DETACH), 0);  // the one on top
    const bool asked = listing.WaitAsked(30s);
    ASSERT_EQ(::umount2(Bare().c_str(), MNT_DETACH), 0);  // the card
    listing.Done();
    EXPECT_TRUE(asked) << "the agent asked the camera about the card it found under the top mount";
  }
  const auto pulled = Clock::now();
  bool removed = false;
  for (auto end = pulled + kSetUpLimit; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    watchBare();
    if (!removed && Count("SD card removed") > 0) {
      removed = true;
      end = std::min(end, Clock::now() + 5s);  // and a while after it
    }
  }
  doubles_->Disks().Update([](fakes::DiskState& d) { d.status = "disconnected"; });
  agent_->Signal(SIGTERM);
  ProcessResult r = agent_->Wait(30s);
  EXPECT_TRUE(r.exited && r.status == 0) << r.out;
  watchBare();
  std::cerr << "stacked mounts removed at once: " << worst.bytes << " bytes (" << worst.entries
            << " entries) under the bare card folder; \"SD card removed\" " << (removed ? "logged" : "not logged")
            << "\n";
  EXPECT_TRUE(removed) << r.out;
  EXPECT_EQ(worst.entries, 0u) << r.out;
  EXPECT_EQ(worst.bytes, 0u);
  EXPECT_EQ(Count("SD card set up"), setUps) << "nothing set up once the card was gone";
}

// A card put in at the very end of the start-up series: the series' own
// listing says the card before it is ready, and by the time that answer is
// read the card has been swapped for a new one (a file system of its own, as a
// card is). The new card is set up, once.
TEST_F(SDCard, ACardMountedAsTheStartUpSeriesEndsIsSetUpOnce) {
  AtListing listing(doubles_->Disks());
  std::thread arm([&] {
    // The series' listing is the first after the first-run retention setting,
    // which init sets just before it starts the series.
    for (auto end = Clock::now() + kOnlineLimit; Clock::now() < end; std::this_thread::sleep_for(2ms)) {
      auto ops = doubles_->Disks().Operations();
      if (std::find(ops.begin(), ops.end(), "maxage 30") != ops.end()) break;
    }
    listing.Arm();
  });
  agent_ = std::make_unique<Child>(kBinary, std::vector<std::string>{"server"}, Env(false), wd_.path());
  const bool asked = listing.WaitAsked(kOnlineLimit);
  arm.join();
  ASSERT_TRUE(asked) << agent_->Out();
  const size_t opsBefore = doubles_->Disks().Operations().size();
  ASSERT_EQ(::umount2(Bare().c_str(), MNT_DETACH), 0);
  doubles_->Disks().Update([](fakes::DiskState& d) {
    d.status = "OK";
    d.filesystem = "vfat";
    d.encryptionenabled = "false";
    d.diskencrypted = "false";
  });
  ASSERT_EQ(::mount("card2", Bare().c_str(), "tmpfs", 0, "size=16m"), 0);
  listing.Done();

  ASSERT_TRUE(agent_->WaitForOutput(kListening, kOnlineLimit)) << agent_->Out() << agent_->Err();
  ASSERT_TRUE(WaitForCount("SD card set up", 1, kSetUpLimit)) << agent_->Out();
  EXPECT_THAT(OperationsFrom(opsBefore), ElementsAre("unmount", "encrypt", "format ext4", "mount")) << agent_->Out();
  EXPECT_TRUE(fs::is_directory(Bare() / "velmora")) << "on the new card";
  agent_->Signal(SIGTERM);
  ProcessResult r = agent_->Wait(30s);
  EXPECT_TRUE(r.exited && r.status == 0) << r.out;
  EXPECT_EQ(OperationsFrom(opsBefore).size(), 4u) << "the card was set up once";
  EXPECT_EQ(Count("SD card set up"), 1u);
  EXPECT_EQ(Count("SD card mounted"), 1u);
}

// A card set up while the agent is online gets a new passphrase, and the cloud
// gets it too, as at start-up: a refused backup is tried again until the cloud
// takes it, and then the copy on the flash goes.
TEST_F(SDCard, ACardSetUpAtRunTimeHasItsPassphraseBackedUp) {
  StartOnline(false);
  EXPECT_TRUE(doubles_->PassphraseBackups().empty()) << "the first card was ready: no passphrase";
  doubles_->ScriptPassphrase(fakes::Answer::Json(R"({"error":"busy"})", 503));
  Pull();
  ASSERT_TRUE(agent_->WaitForOutput("SD card removed", 30s)) << agent_->Out();
  PutIn(Wd() / "card2");
  for (auto end = Clock::now() + kSetUpLimit; Clock::now() < end && doubles_->PassphraseBackups().empty();) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(doubles_->PassphraseBackups().empty()) << agent_->Out();
  const std::string passphrase = doubles_->Disks().LastPassphrase();
  ASSERT_FALSE(passphrase.empty());
  EXPECT_EQ(doubles_->PassphraseBackups().front(), passphrase);
  doubles_->ScriptPassphrase(std::nullopt);

  const fs::path kept = Wd() / "localdata/passphrase.txt";
  for (auto end = Clock::now() + kSetUpLimit; Clock::now() < end && fs::exists(kept);) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(fs::exists(kept)) << "the copy on the flash goes once the cloud has it\n" << agent_->Out();
  const auto backups = doubles_->PassphraseBackups();
  ASSERT_GE(backups.size(), 2u);
  EXPECT_EQ(backups.back(), passphrase);
  EXPECT_EQ(Count("SD card mounted"), 1u);

  agent_->Signal(SIGTERM);
  ProcessResult r = agent_->Wait(30s);
  EXPECT_TRUE(r.exited && r.status == 0) << r.out;
}

// The camera carries the encryption out but answers 500: the card may be
// encrypted with the passphrase now, so its copy stays, the next pass formats
// the card (encryption is on), and the cloud gets that passphrase; the copy
// goes only then.
TEST_F(SDCard, APassphraseTheCameraAppliedButAnswered500ReachesTheCloud) {
  StartOnline(false);
  QuickJobs();
  doubles_->Disks().EncryptAndAnswer(fakes::Answer::Text("internal error", 500));
  const size_t opsBefore = doubles_->Disks().Operations().size();
  Pull();
  ASSERT_TRUE(agent_->WaitForOutput("SD card removed", 30s)) << agent_->Out();
  PutIn(Wd() / "card2");
  ASSERT_TRUE(WaitForCount("SD card set up", 1, kSetUpLimit)) << agent_->Out();
  EXPECT_THAT(OperationsFrom(opsBefore), ElementsAre("unmount", "encrypt", "mount", "unmount", "format ext4", "mount"));
  const std::string applied = doubles_->Disks().LastPassphrase();
  ASSERT_FALSE(applied.empty());
  EXPECT_EQ(doubles_->Disks().State().diskencrypted, "true");

  for (auto end = Clock::now() + 30s; Clock::now() < end && doubles_->PassphraseBackups().empty();) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(doubles_->PassphraseBackups(), ElementsAre(applied)) << agent_->Out();
  const fs::path kept = Wd() / "localdata/passphrase.txt";
  for (auto end = Clock::now() + 30s; Clock::now() < end && fs::exists(kept);) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(kept)) << "the copy goes once the cloud has it";
  EXPECT_EQ(Count("keeping passphrase backup file"), 1u) << agent_->Out();

  agent_->Signal(SIGTERM);
  ProcessResult r = agent_->Wait(30s);
  EXPECT_TRUE(r.exited && r.status == 0) << r.out;
}

// The cloud holds its answer to a card's passphrase backup: the next card put
// in meanwhile is set up at once (the backup holds no lock on the passphrase's
// copy while it waits), with the passphrase still kept for the cloud, which gets
// it once it answers.
TEST_F(SDCard, AHangingPassphraseRouteHoldsUpNoCardSetUp) {
  StartOnline(false);
  QuickJobs();
  fs::create_directories(Wd() / "card3");
  doubles_->HoldPassphrase(true);
  Pull();
  ASSERT_TRUE(WaitForCount("SD card removed", 1, 30s)) << agent_->Out();
  PutIn(Wd() / "card2");
  ASSERT_TRUE(WaitForCount("SD card set up", 1, kSetUpLimit)) << agent_->Out();
  for (auto end = Clock::now() + 30s; Clock::now() < end && doubles_->PassphraseBackups().empty();) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(doubles_->PassphraseBackups().size(), 1u) << "the backup is out, and held";
  const std::string passphrase = doubles_->Disks().LastPassphrase();
  EXPECT_EQ(doubles_->PassphraseBackups().front(), passphrase);

  const size_t opsBefore = doubles_->Disks().Operations().size();
  Pull();
  ASSERT_TRUE(WaitForCount("SD card removed", 2, 30s)) << agent_->Out();
  const auto in = Clock::now();
  PutIn(Wd() / "card3");
  const bool setUp = WaitForCount("SD card set up", 2, kSetUpLimit);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - in);
  std::cerr << "beside a hanging passphrase route: the new card set up " << took.count() << " ms after it was mounted\n";
  ASSERT_TRUE(setUp) << agent_->Out();
  EXPECT_LT(took, 1500ms);
  EXPECT_THAT(OperationsFrom(opsBefore), ElementsAre("unmount", "encrypt", "format ext4", "mount"));
  EXPECT_EQ(doubles_->Disks().LastPassphrase(), passphrase) << "the passphrase still kept";
  EXPECT_TRUE(fs::is_directory(Wd() / "card3/velmora"));

  doubles_->HoldPassphrase(false);
  const fs::path kept = Wd() / "localdata/passphrase.txt";
  for (auto end = Clock::now() + kSetUpLimit; Clock::now() < end && fs::exists(kept);) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(fs::exists(kept)) << "the copy goes once the cloud has it\n" << agent_->Out();
  for (const std::string& sent : doubles_->PassphraseBackups()) EXPECT_EQ(sent, passphrase);

  agent_->Signal(SIGTERM);
  ProcessResult r = agent_->Wait(30s);
  EXPECT_TRUE(r.exited && r.status == 0) << r.out;
}

}  // namespace
}  // namespace vexo::e2e
