// A log file that is rotated by size: when the next write would take the file past
// its maximum size, the file is renamed to stem-YYYY-MM-DDTHH-MM-SS.mmm.ext (UTC
// time of rotation) and a new one is started. A background task then removes
// rotated files beyond the backup count or older than the maximum age and, when
// asked, gzip-compresses the rest (name + ".gz").
//
// The file may vanish under the writer (its card pulled, its folder removed): a
// write that fails, or a look at most every check_every that finds the path no
// longer naming the open file, lets the file go. Later writes (again at most
// every check_every) open it anew, creating its folders, but only where the
// file's folder, or its nearest existing parent, lies on the file system the
// file was on or is a mount point of its own (a card that is back, or a new
// one): never in the bare mount point of a card that is out, which belongs to
// the device's own storage. Meanwhile writes fail and their lines are lost.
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
    // Least time between two looks at whether the file is still there (and
    // between two attempts to open it anew); steady clock.
    std::chrono::nanoseconds check_every = std::chrono::seconds(10);
    // Called each time the file is found gone, from the writing thread and under
    // the file's lock: it must neither log nor block.
    std::function<void()> on_gone;
  };

  // Opens (or creates) the file for appending; rotates it first when it is full.
  static errors::Result<std::shared_ptr<RotatingFile>> Open(Options opt);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes data whole to the current file, rotating before it when needed. Data
  // longer than the maximum size is refused.
  errors::Result<void> Write(std::string_view data);
  errors::Result<void> Rotate();
  // Closes the file and waits for the clean-up of rotated files to finish.
  errors::Result<void> Close();

  // The name a file rotated at t gets (without ".gz").
  static std::string BackupName(const std::string& filename, Clock::time_point t);
  int64_t MaxSize() const { return max_size_; }

 private:
  explicit RotatingFile(Options opt);
  errors::Result<void> OpenExistingOrNew(size_t write_len);
  errors::Result<void> OpenNew();
  errors::Result<void> RotateLocked();
  void CloseFd();
  // Notes the device and inode of the open file.
  void Remember();
  // The open file is still the one its path names.
  bool StillThere() const;
  // A new file may be made at the path (see the top of this header).
  bool MayRecreate() const;
  void LetGo();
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
  bool gone_ = false;  // let go after it vanished; opened anew at a later write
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
