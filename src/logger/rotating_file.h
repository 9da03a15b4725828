// A log file that is rotated by size: when the next write would take the file past
// its maximum size, the file is renamed to stem-YYYY-MM-DDTHH-MM-SS.mmm.ext (UTC
// time of rotation) and a new one is started. A background task then removes
// rotated files beyond the backup count or older than the maximum age and, when
// asked, gzip-compresses the rest (name + ".gz").
//
// The file may vanish under the writer (its card pulled, its folder removed): a
// look at a write, at most every check_every (no timer of its own), that finds
// the path no longer naming the open file lets the file go, and so does a write
// or a rotation that finds its folder gone. From then on writes are dropped and
// counted until Reopen: the file is never made anew on its own, since the
// folder it would be made in may be the bare mount point of a card that is
// out, which belongs to the device's own storage. Reopen is for the one who
// knows that a card is mounted and set up there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <sys/types.h>

#include "lib/platform/errors/error.h"

namespace vexo::logger {

// os.MkdirAll that gives every directory it creates exactly `mode`, whatever the
// process umask.
errors::Result<void> MkdirAllExact(const std::string& path, unsigned mode);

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
    // Called each time the file is found gone, and with the number of lines
    // each time writes are dropped, from the writing thread and under the
    // file's lock: they must neither log nor block.
    std::function<void()> on_gone;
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
  // Makes the file anew, with its folders, after it was let go; nothing while
  // the open file is still where its path names. On failure the file stays away.
  errors::Result<void> Reopen();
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
  void LetGo();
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
  dev_t dev_ = 0;      // of the open (or last open) file
  ino_t ino_ = 0;
  std::chrono::steady_clock::time_point next_look_{};

  std::mutex mill_mu_;
  std::condition_variable mill_cv_;
  bool mill_pending_ = false;
  bool mill_stop_ = false;
  std::thread mill_;
};

}  // namespace vexo::logger
