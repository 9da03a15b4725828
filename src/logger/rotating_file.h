// A log file that is rotated by size: when the next write would take the file past
// its maximum size, the file is renamed to stem-YYYY-MM-DDTHH-MM-SS.mmm.ext (UTC
// time of rotation, or one millisecond past the previous backup's when the clock
// has not moved beyond it) and a new one is started. A background task then
// removes rotated files beyond the backup count (the earliest by the times in
// their names) or older than the maximum age and, when asked, gzip-compresses the
// rest (name + ".gz").
//
// The file may vanish under the writer. A look at a write, at most every
// check_every (no timer of its own), finds whether the path still names the open
// file. When the file alone went (removed or moved) and its folder is still
// there, on the same file system and, for a file on the card, with the same card
// mounted, a new file is made at the path. Otherwise (its card pulled, its folder
// removed) the file is let go, once, with on_gone saying why; from then on writes
// are dropped and counted until Reopen, which the one who sets up a new card
// calls. A file under the card's mount point, and its folders, are made only
// while a card is mounted exactly there: with the card out that folder belongs
// to the device's own storage.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <sys/types.h>

#include "lib/platform/errors/error.h"
#include "lib/platform/files/mounts.h"

namespace vexo::logger {

// The card a log file at path must be made on. None (and no error) when card, a
// card's mount point, is empty or path does not lie under it; the mount on exactly
// card, read afresh from the mount table, when path lies under it; else "no SD
// card mounted at <card>" (or "failed to read the mount table: <reason>").
errors::Result<std::optional<files::Mount>> CardFor(const std::string& path, const std::string& card,
                                                    const std::string& table);

class RotatingFile {
 public:
  using Clock = std::chrono::system_clock;
  struct Options {
    std::string filename;
    int64_t max_size = 0;     // bytes; 0 means 100 MiB
    int64_t max_backups = 0;  // rotated files kept; 0 keeps all
    int64_t max_age_days = 0; // 0 keeps them regardless of age
    bool compress = false;
    std::function<Clock::time_point()> now;  // the clock; system time when empty
    // Least time between two looks at whether the file is still there; steady
    // clock.
    std::chrono::nanoseconds check_every = std::chrono::seconds(10);
    // The mount point of the card the file is kept on, or empty. A file whose
    // path lies under it is made (folders included) only while a card is mounted
    // exactly there, as mount_table says at that moment.
    std::string card;
    std::string mount_table = std::string(files::kMountTable);
    // Called each time the file is let go, with why, and with the number of
    // lines each time writes are dropped, from the writing thread and under
    // the file's lock: they must neither log nor block.
    std::function<void(const errors::Error& why)> on_gone;
    std::function<void(uint64_t lines)> on_dropped;
  };

  // Opens (or creates) the file for appending; rotates it first when it is full.
  static errors::Result<std::shared_ptr<RotatingFile>> Open(Options opt);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes data whole to the current file, rotating before it when needed. Data
  // longer than the maximum size is refused. While the file is away (see the
  // top) the data is dropped and counted, and that is no error.
  errors::Result<void> Write(std::string_view data);
  // Makes the file anew, with its folders, when the path no longer names the
  // open file (it was let go, moved, or another card is mounted in its card's
  // place); nothing while it does. On failure the file stays away.
  errors::Result<void> Reopen();
  // Looks at once, as a write's look does (making the file again when it alone
  // went), and says whether the file is let go: writes dropped until Reopen.
  bool Away();
  errors::Result<void> Rotate();
  // Closes the file and waits for the clean-up of rotated files to finish.
  errors::Result<void> Close();

  // The name a file rotated at t gets (without ".gz").
  static std::string BackupName(const std::string& filename, Clock::time_point t);
  int64_t MaxSize() const { return max_size_; }

 private:
  explicit RotatingFile(Options opt);
  // Makes the file's folders, then opens it.
  errors::Result<void> MakeAndOpen();
  errors::Result<void> OpenExistingOrNew(size_t write_len);
  // Starts a new file in the file's folder (which it does not make), moving an
  // existing one aside.
  errors::Result<void> OpenNew();
  errors::Result<void> RotateLocked();
  void CloseFd();
  // Notes the device and inode of the open file.
  void Remember();
  // The open file is still the one its path names.
  bool StillThere() const;
  // The file's folder is there, on the file system the file was on.
  bool FolderInPlace() const;
  // The card the file was made on is still the one mounted (true for a file
  // that is not on the card).
  bool SameCardIn() const;
  // Checks that the card a new file or folder would go on is mounted, and
  // notes it.
  errors::Result<void> RequireCard();
  // After the look found the path no longer naming the open file: a new file
  // at the path when only the file went, else the file is let go.
  void Replace(size_t write_len);
  void LetGo(const errors::Error& why);
  void Drop(std::string_view data);
  Clock::time_point Now() const;
  void QueueMill();
  void MillLoop();
  void MillOnce();

  Options opt_;
  int64_t max_size_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
  bool closed_ = false;
  bool away_ = false;  // let go after it vanished; writes are dropped until Reopen
  std::optional<files::Mount> card_;  // the card the file was made on, when on one
  dev_t dev_ = 0;      // of the open (or last open) file
  ino_t ino_ = 0;
  std::chrono::steady_clock::time_point next_look_{};
  // The time in the name of the newest backup made by this file: the next one is
  // named later, since the clean-up ranks backups by that time.
  std::optional<Clock::time_point> last_backup_;

  std::mutex mill_mu_;
  std::condition_variable mill_cv_;
  bool mill_pending_ = false;
  bool mill_stop_ = false;
  std::thread mill_;
};

}  // namespace vexo::logger
