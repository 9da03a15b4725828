// The SD card while the agent runs: its set-up from the end of init on, the
// watch of its slot (the mount on DISK_LOCATION), and the backup of each
// passphrase a set-up makes once start-up has backed up its own.
//
// The set-up is a paced job on the shared pool, not a task of its own. First the
// start-up series: the card is set up, retried at the start-up back-off's pace
// (the one the onboarding loop's claim checks and certificate requests draw
// from too, never reset) until that succeeds or the camera reports no card.
// Then it watches the slot, whatever the log settings: a card taken out is
// noted, and a card put in (a new one, or the same one back) is set up as at
// start-up, at the back-off's pace while that fails, then gets its folders, and
// the file log goes on on it. The watch is the kernel's word on the mount table:
// no timer runs while nothing changes.
//
// The run-time passphrase backup is a second paced job, idle until a card's
// set-up asks for it (after start-up's own backup, BackUpPassphrase): it sends
// the passphrase to the cloud, retried with a back-off of its own (at least a
// busy cloud's Retry-After; reset once the cloud has it, so that a busy spell of
// the start-up's never paces a later card's backup) until the cloud has it.
//
// Threads: each job's passes run on the pool one at a time, and the set-up's
// state below is touched by its passes only. The slot's watch calls in from the
// I/O runtime and only wakes the set-up job, through the hook, under its lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/platform/backoff/backoff.h"
#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/runtime/runtime.h"
#include "lib/platform/task/periodic.h"
#include "lib/platform/task/pool.h"
#include "src/application/lifecycle/seams.h"
#include "src/application/lifecycle/service.h"

namespace vexo::card {

class Card : public lifecycle::SDCard {
 public:
  struct Options {
    // The first wait of the run-time passphrase backup after a failed try; each
    // further one twice the last, capped at PassphraseBackoffMax, at least a busy
    // cloud's Retry-After. Back to the first once a backup succeeds.
    std::chrono::nanoseconds PassphraseBackoff{std::chrono::milliseconds(500)};
    std::chrono::nanoseconds PassphraseBackoffMax{std::chrono::seconds(60)};
    // Where the jobs wait and run; the process's own when empty.
    std::shared_ptr<runtime::Runtime> Runtime{};
    std::shared_ptr<task::Pool> Pool{};
  };

  explicit Card(Options o);
  // Stops both jobs and waits for a running pass.
  ~Card() override;
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  std::string Name() const override { return "SD card"; }
  // Starts the set-up job and the watch, bound to l.ctx, over l.storage, drawing
  // the set-up's waits from l.backoff. A slot that cannot be watched is logged;
  // the start never fails.
  Result<void> Start(const lifecycle::Local& l) override;
  // No pass starts after this; a running set-up ends with the application
  // context, which has ended by then.
  Result<void> Stop(const Context& ctx) override;
  Result<void> BackUpPassphrase(const Context& ctx) override;

 private:
  // One pass of the set-up job and the wait before the next: the start-up
  // series, then a look at the card slot after each change. A set-up runs on
  // the application context, whose end is the stop.
  std::chrono::nanoseconds setUpStep();
  std::chrono::nanoseconds startUpStep();
  // After a card's set-up: once start-up has backed up the passphrase, the
  // backup job sends the one the set-up may have made.
  void backUpPassphrase();
  std::chrono::nanoseconds passphraseBackupStep(const Context& ctx);
  void unhook();

  const Options o_;
  Context ctx_;  // the application context
  std::shared_ptr<lifecycle::Storage> storage_;
  std::shared_ptr<backoff::Backoff> backoff_;  // the start-up back-off, shared
  backoff::Backoff passphraseBackoff_;          // the run-time backup's own
  // Set by start-up just before its own backup: a set-up that ends before that
  // leaves its passphrase to it.
  std::atomic<bool> passphraseBackupArmed_{false};

  // The set-up job's own (its passes never overlap): its start-up series has
  // ended, the mount of the card last set up (none without one), and after a
  // failed try the time before which only the card's removal is acted on.
  bool watching_ = false;
  std::optional<uint64_t> cardSeen_;
  std::optional<std::chrono::steady_clock::time_point> retryAt_;

  // What the slot's watch wakes (from the I/O runtime): the set-up job, once
  // its start-up series has ended; cleared before the job goes.
  struct Hook {
    std::mutex mu;
    task::Periodic* job = nullptr;
    bool watching = false;
  };
  std::shared_ptr<Hook> hook_ = std::make_shared<Hook>();

  // Last: stopped first, before anything their passes use. The backup job comes
  // before the set-up job, which wakes it.
  task::Periodic passphraseBackup_;
  task::Periodic setUp_;
};

}  // namespace vexo::card
