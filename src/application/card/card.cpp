#include "src/application/card/card.h"

#include "lib/httplib/network/retry_after.h"
#include "src/logger/logger.h"

namespace vexo::card {

namespace {

// The wait of the set-up job while nothing is to be done: it is woken by a
// change of the mount table, so this is no period, only a timer that never
// needs to run out. The backup job waits the same way for a card's set-up.
constexpr std::chrono::nanoseconds kUntilCardChanges = std::chrono::hours(24 * 365);

}  // namespace

Card::Card(Options o) : o_(std::move(o)), passphraseBackoff_(o_.PassphraseBackoff, o_.PassphraseBackoffMax) {}

Card::~Card() { unhook(); }

void Card::unhook() {
  // The slot's watch lives as long as the storage, and may outlive the job it
  // wakes.
  std::lock_guard lk(hook_->mu);
  hook_->job = nullptr;
}

Result<void> Card::Start(const lifecycle::Local& l) {
  ctx_ = l.ctx;
  storage_ = l.storage;
  backoff_ = l.backoff;
  if (!storage_ || !backoff_) return errors::Fail(errors::Error::New("the SD card has no storage or back-off"));
  passphraseBackup_ = task::Repeat(o_.Runtime, o_.Pool, l.ctx, "passphrase-backup", kUntilCardChanges,
                                   [this](const Context& ctx) { return passphraseBackupStep(ctx); });
  setUp_ = task::Repeat(o_.Runtime, o_.Pool, l.ctx, "disk-setup", {}, [this](const Context&) { return setUpStep(); });
  {
    std::lock_guard lk(hook_->mu);
    hook_->job = &setUp_;
  }
  auto watched = storage_->WatchCard([hook = hook_] {
    std::lock_guard lk(hook->mu);
    if (hook->job != nullptr && hook->watching) hook->job->Trigger();
  });
  if (!watched) {
    logger::Warn("cannot watch the SD card slot, a card put in later is not set up",
                 {logger::Err(watched.error())});
  }
  return errors::Ok();
}

Result<void> Card::Stop(const Context&) {
  unhook();
  setUp_.Stop();
  passphraseBackup_.Stop();
  return errors::Ok();
}

Result<void> Card::BackUpPassphrase(const Context& ctx) {
  if (!storage_) return errors::Fail(errors::Error::New("the SD card is not started"));
  // From here on each card set up has its passphrase backed up by the backup
  // job; one set up before reads its file here.
  passphraseBackupArmed_ = true;
  return storage_->BackupPassphraseToCloud(ctx);
}

std::chrono::nanoseconds Card::setUpStep() {
  if (!watching_) return startUpStep();
  // Asked first: with no card on the mount point (the last of a stack of mounts
  // taken away with the card, say) this is a removal, and nothing is set up.
  const std::optional<uint64_t> card = storage_->MountedCard();
  if (!card) {
    if (cardSeen_ || retryAt_) logger::Warn("SD card removed");
    cardSeen_.reset();
    retryAt_.reset();
    return kUntilCardChanges;
  }
  if (!retryAt_ && card == cardSeen_) return kUntilCardChanges;  // a change elsewhere in the table
  const auto now = std::chrono::steady_clock::now();
  if (retryAt_ && now < *retryAt_) return *retryAt_ - now;  // keeps the back-off's pace

  // Said once per card: the back-off's further tries of it say nothing more.
  if (!retryAt_) logger::Info("SD card mounted, setting it up");
  auto r = storage_->EnsureDiskSetup(ctx_);
  if (!r) {
    const std::chrono::nanoseconds wait = backoff_->Next();
    if (storage_->IsNoSDCardDetected(r.error())) {
      logger::Debug("the camera reports no SD card yet", {logger::Duration("retryIn", wait)});
    } else {
      logger::Error(ctx_, "error setting up disk", {logger::Err(r.error()), logger::Duration("retryIn", wait)});
    }
    const auto next = std::chrono::duration_cast<std::chrono::nanoseconds>(wait);
    retryAt_ = now + next;
    return next;
  }
  retryAt_.reset();
  // The card set up is the one in the slot before the camera was asked (a card
  // mounted later is another one, for the pass its change wakes), unless the
  // set-up had the camera mount it again: then it is the mount there now.
  const std::optional<uint64_t> after = storage_->MountedCard();
  cardSeen_ = *r == lifecycle::CardSetUp::MountedAgain ? after : card;
  backUpPassphrase();
  if (!after) {
    // Gone while it was set up: nothing is made where it was.
    logger::Warn("SD card removed");
    cardSeen_.reset();
    return kUntilCardChanges;
  }
  // Another card in its place meanwhile: the pass its change woke sets it up.
  if (after != cardSeen_) return kUntilCardChanges;
  if (auto p = storage_->PrepareCard(); !p) {
    logger::Warn("failed to prepare SD card", {logger::Err(p.error())});
    return kUntilCardChanges;
  }
  logger::Info("SD card set up");
  return kUntilCardChanges;
}

std::chrono::nanoseconds Card::startUpStep() {
  const std::optional<uint64_t> card = storage_->MountedCard();
  auto r = storage_->EnsureDiskSetup(ctx_);
  if (!r && !storage_->IsNoSDCardDetected(r.error())) {
    const std::chrono::nanoseconds wait = backoff_->Next();
    logger::Error(ctx_, "error setting up disk", {logger::Err(r.error()), logger::Duration("retryIn", wait)});
    return std::chrono::duration_cast<std::chrono::nanoseconds>(wait);
  }
  if (!r) {
    logger::Warn("unable to format SD card", {logger::Err(r.error())});
    cardSeen_ = card;
  } else {
    cardSeen_ = *r == lifecycle::CardSetUp::MountedAgain ? storage_->MountedCard() : card;  // as in setUpStep
    backUpPassphrase();
  }
  // From here on changes of the mount table wake the job; one look at once
  // finds a card mounted while the series ran, up to this moment.
  watching_ = true;
  {
    std::lock_guard lk(hook_->mu);
    hook_->watching = true;
  }
  return std::chrono::nanoseconds(0);
}

void Card::backUpPassphrase() {
  if (passphraseBackupArmed_.load()) passphraseBackup_.Trigger();
}

// One try of the passphrase's backup; retried with the backup's own back-off
// (at least a busy cloud's Retry-After) until the cloud has it, then idle until
// the next card's set-up asks again. The start-up back-off is not drawn from:
// it is never reset, so after one long busy spell its every wait is the cap.
std::chrono::nanoseconds Card::passphraseBackupStep(const Context& ctx) {
  auto r = storage_->BackupPassphraseToCloud(ctx);
  if (r) {
    passphraseBackoff_.Reset();
    return kUntilCardChanges;
  }
  const backoff::Backoff::Duration wait = passphraseBackoff_.Next(network::LeastWait(r.error()));
  logger::Error(ctx, "failed to register encryption passphrase",
                {logger::Err(r.error()), logger::Duration("retryIn", wait)});
  return std::chrono::duration_cast<std::chrono::nanoseconds>(wait);
}

}  // namespace vexo::card
