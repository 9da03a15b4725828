// A log file that is rotated by size: when the next write would take the file past
// its maximum size, the file is renamed to stem-YYYY-MM-DDTHH-MM-SS.mmm.ext (UTC
// time of rotation) and a new one is started. A background task then removes
// rotated files beyond the backup count or older than the maximum age and, when
// asked, gzip-compresses the rest (name + ".gz").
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

  std::mutex mill_mu_;
  std::condition_variable mill_cv_;
  bool mill_pending_ = false;
  bool mill_stop_ = false;
  std::thread mill_;
};

}  // namespace vexo::logger
