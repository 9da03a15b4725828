// The process-wide structured logger: a message plus typed fields at a level,
// written as a tab-separated line to standard output and, once file logging is
// switched on, as a JSON line to a size-rotated, compressed file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/platform/errors/error.h"
#include "lib/platform/files/mounts.h"
#include "lib/platform/logging/logging.h"

namespace vexo::logger {

using SourceLoc = logging::SourceLoc;
using Level = logging::Level;
enum class Encoding : int { JSON = 0, Console = 1 };

// Settings of a Logger (filled from the configuration).
struct Config {
  Level ConsoleLevel = Level::Info;
  Level FileLevel = Level::Info;
  Encoding ConsoleEncoding = Encoding::Console;
  Encoding FileEncoding = Encoding::JSON;
  std::string FilePath;
  int64_t MaxSize = 0;     // megabytes
  int64_t MaxBackups = 0;  // rotated files kept
  int64_t MaxAge = 0;      // days
  bool Compress = false;
  int64_t BufferSize = 0;  // bytes; 0 means 256 KiB
  bool Development = false;
  bool FileEnable = false;
  // Period of the file buffer's flushing task; zero means 30 seconds.
  std::chrono::milliseconds FlushInterval{0};
  // Least time between two looks, at writes, whether the file is still where
  // its path names; zero means 10 seconds.
  std::chrono::milliseconds FileCheckInterval{0};
  // The SD card's mount point (DISK_LOCATION). A FilePath under it, and its
  // folders, are made only while a card is mounted exactly there, as the mount
  // table (MountTable; tests give their own) says at that moment.
  std::string CardMountPoint;
  std::string MountTable = std::string(files::kMountTable);
};

// Thrown by Panic-level entries (and DPanic ones in development mode) after the
// entry is written, and by MustInit when the logger cannot be made. Caught only at
// recovery points; anywhere else it ends the process as a panic would.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Field = logging::Field;
using Fields = logging::Fields;
using logging::Bool;
using logging::Duration;
using logging::Err;
using logging::Float;
using logging::Int;
using logging::NamedError;
using logging::String;
using logging::Strings;
using logging::Uint;

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;

// Where a Logger writes; the file side is absent without file output.
struct Core;

class Logger : public logging::Logger, public std::enable_shared_from_this<Logger> {
 public:
  using Loc = SourceLoc;

  void DPanic(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const;
  [[noreturn]] void Panic(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const;
  // Writes the line, flushes both outputs and ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const;
  void Log(Level level, std::string_view msg, Fields fields, Loc loc) const override;

  // A child with the name segment appended ("A.B"); an empty name keeps the name.
  LoggerPtr Named(std::string_view name) const;
  // A child whose entries all carry these fields first.
  LoggerPtr With(Fields fields) const;
  const std::string& Name() const { return name_; }
  bool Enabled(Level level) const override;

  void SetConsoleLevel(Level level);
  void SetFileLevel(Level level);
  Level GetConsoleLevel() const;
  Level GetFileLevel() const;
  void Sync() const;
  // Flushes and closes the file output; the console keeps working.
  errors::Result<void> Close();
  // Makes the log file anew when its path no longer names it (see ReopenFile
  // below), then writes out what the buffer holds.
  errors::Result<void> ReopenFile();

  // Implementation detail; use New.
  Logger(std::shared_ptr<Core> core, std::string name, Fields fields);

 private:
  std::shared_ptr<Core> core_;
  std::string name_;
  Fields fields_;
  mutable std::shared_mutex mu_;
};

// Makes a Logger from cfg. The console writer defaults to standard output; tests
// pass their own to capture lines.
using WriteFn = std::function<void(std::string_view)>;
errors::Result<LoggerPtr> New(const Config& cfg, WriteFn console = nullptr);

// Package-level operations on the process-wide logger.
errors::Result<void> Init(const Config& cfg);
void MustInit(const Config& cfg);
errors::Result<void> EnableFileLogging();
// How many times, since the process started, the log file was let go (its
// card pulled, its folder removed), each time said once on standard error. From
// then on the file's lines are dropped, and counted, until ReopenFile: the log
// makes its folders again only then, since with the card out they would land on
// the device's own storage under the card's bare mount point. A file removed or
// moved alone, its folder still on the same card, is made again at once.
uint64_t FileGoneCount();
uint64_t FileDroppedCount();
// Called once a card is mounted and set up: makes the log file anew on it,
// folders included, when its path no longer names the open file, and writes out
// what the buffer holds, so the card gets its first lines at once. When
// EnableFileLogging failed for want of a card, it is tried again here. Nothing
// without file logging.
errors::Result<void> ReopenFile();
void Debug(std::string_view msg, Fields fields = {}, SourceLoc loc = SourceLoc::current());
void Info(std::string_view msg, Fields fields = {}, SourceLoc loc = SourceLoc::current());
void Warn(std::string_view msg, Fields fields = {}, SourceLoc loc = SourceLoc::current());
void Error(std::string_view msg, Fields fields = {}, SourceLoc loc = SourceLoc::current());
// A step's failure line on the context it ran under: dropped once ctx has ended
// (the stop cut the step short, which is no failure). See logging::Logger.
void Warn(const context::Context& ctx, std::string_view msg, Fields fields = {}, SourceLoc loc = SourceLoc::current());
void Error(const context::Context& ctx, std::string_view msg, Fields fields = {}, SourceLoc loc = SourceLoc::current());
[[noreturn]] void Fatal(std::string_view msg, Fields fields = {},
                        SourceLoc loc = SourceLoc::current());
LoggerPtr Named(std::string_view name);
LoggerPtr Get();
errors::Result<Level> ParseLevel(std::string_view name);
errors::Result<void> SetConsoleLevel(std::string_view name);
errors::Result<void> SetFileLevel(std::string_view name);
// Routes StdLog lines into the current logger as warn-level messages.
void RedirectStdLog();
// The plain process-wide text log that library code (such as the HTTP server)
// uses for its own complaints: standard error until RedirectStdLog, afterwards
// the line, trimmed of surrounding white space, at the warn level.
void StdLog(std::string_view line, SourceLoc loc = SourceLoc::current());
errors::Result<void> Close();

// Tests: swap the process-wide logger (returns the previous one), and a capture
// that installs a console-only logger at `level` collecting the console lines
// (each without its "\n"; Text() is them all, each followed by "\n"). Children
// taken with Named before the Capture was made still write to the old logger.
LoggerPtr ReplaceGlobal(LoggerPtr l);
class Capture {
 public:
  explicit Capture(Level level = Level::Debug);
  ~Capture();
  std::vector<std::string> Lines() const;
  std::string Text() const;  // all lines joined

 private:
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<std::vector<std::string>> lines_;
  LoggerPtr previous_;
};

}  // namespace vexo::logger
