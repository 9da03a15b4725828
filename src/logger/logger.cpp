/*
 * Encodes entries as console and file lines, and keeps one process-wide logger that the package
 * functions and library code write through. Log compares the entry with the levels in a Core,
 * encodes it separately for each output and hands the file line to a buffer that feeds a rotating
 * file. Children share their parent's Core, so level changes and closing reach them too. The
 * process-wide logger starts as a preset on standard error; Init swaps in a console logger, and
 * EnableFileLogging then swaps in one with a file, built from the settings Init kept.
 */
#include "src/logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <utility>

#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "lib/platform/logging/encode.h"
#include "src/logger/buffered_writer.h"
#include "src/logger/rotating_file.h"

namespace vexo::logger {

using logging::AppendTime;
using logging::Encode;
using logging::EncoderSettings;
using logging::Entry;

// Shared by a logger and the children made from it with Named or With. The levels and file_open
// are atomics because Log reads them without a lock; the pointers and encoder settings are set
// before the Core is handed to a Logger and stay as they are afterwards.
struct Core {
  std::atomic<int8_t> console_level{0};
  std::atomic<int8_t> file_level{0};
  bool development = false;

  EncoderSettings console_enc;
  WriteFn console;     // null: the file descriptor below
  int console_fd = 1;  // standard output (standard error for the start-up preset)
  // Serialises calls of the console function only; lines for the descriptor are written without
  // it.
  std::mutex console_mu;

  EncoderSettings file_enc;
  std::shared_ptr<RotatingFile> file;
  // Declared after file so that it is destroyed first: its callbacks hold a plain pointer to the
  // RotatingFile.
  std::shared_ptr<BufferedWriter> buffer;
  std::atomic<bool> file_open{false};
  // Close and ReopenFile hold this, since each Logger has its own mu_ and two children could
  // otherwise close and reopen the one file at the same time.
  std::mutex close_mu;
};

namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kDefaultBufferSize = 256 * 1024;
constexpr std::chrono::milliseconds kDefaultFlushInterval{30'000};

int8_t L(Level l) { return static_cast<int8_t>(l); }

// Output failures go to standard error and never reach the caller.
void ReportWriteError(const errors::Error& err) {
  // Goes straight to descriptor 2 and not through a logger, so a failing log output cannot cause
  // further log entries about itself.
  std::string line;
  AppendTime(line, std::chrono::system_clock::now());
  line += " write error: ";
  line += err.What();
  line += '\n';
  logging::WriteStdFd(2, line);
}

Level ToLevel(int8_t v) { return static_cast<Level>(v); }

}  // namespace

// ---- Logger ----

Logger::Logger(std::shared_ptr<Core> core, std::string name, Fields fields)
    : core_(std::move(core)), name_(std::move(name)), fields_(std::move(fields)) {}

// Unlike Panic and Fatal this can return: Log throws for this level only when the Core is in
// development mode.
void Logger::DPanic(std::string_view msg, Fields fields, Loc loc) const {
  Log(Level::DPanic, msg, std::move(fields), loc);
}
void Logger::Panic(std::string_view msg, Fields fields, Loc loc) const {
  Log(Level::Panic, msg, std::move(fields), loc);
  throw PanicError(std::string(msg));  // not reached: Log throws
}
void Logger::Fatal(std::string_view msg, Fields fields, Loc loc) const {
  Log(Level::Fatal, msg, std::move(fields), loc);
  std::_Exit(1);  // not reached: Log exits
}

void Logger::Log(Level level, std::string_view msg, Fields fields, Loc loc) const {
  Core& c = *core_;
  // An entry passes when its level is at or above the output's. Relaxed order is enough, as no
  // other data depends on seeing a level change.
  const bool to_console = L(level) >= c.console_level.load(std::memory_order_relaxed);
  const bool to_file = c.buffer && c.file_open.load(std::memory_order_acquire) &&
                       L(level) >= c.file_level.load(std::memory_order_relaxed);
  if (to_console || to_file) {
    // The context fields from With are handed over before the call's own, which is the order they
    // have in the line. The entry is built only when at least one output wants it.
    Entry e{level, std::chrono::system_clock::now(), name_, loc, msg, fields_, fields};
    std::string line;
    line.reserve(256);
    if (to_console) {
      Encode(line, c.console_enc, e);
      if (c.console) {
        std::lock_guard lk(c.console_mu);
        c.console(line);
      } else {
        logging::WriteStdFd(c.console_fd, line);
      }
    }
    if (to_file) {
      line.clear();
      Encode(line, c.file_enc, e);
      auto r = c.buffer->Write(line);
      // Close clears file_open before it stops the buffer, so a write refused because of a
      // concurrent Close finds the flag false here and is not reported as a failure.
      if (!r && c.file_open.load(std::memory_order_acquire)) ReportWriteError(r.error());
    }
  }
  // This and the steps below stand outside the level check: a Panic or Fatal entry still throws or
  // exits when neither output wanted it. The flush comes first because the process may not live to
  // the next periodic one.
  if (level > Level::Error) Sync();
  if (level == Level::Panic || (level == Level::DPanic && c.development)) throw PanicError(std::string(msg));
  if (level == Level::Fatal) {
    // _Exit runs no destructors and flushes no stdio streams, so what the program has left in them
    // must go out here.
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

LoggerPtr Logger::Named(std::string_view name) const {
  std::string full = name_;
  // "A" with "B" gives "A.B"; an unnamed parent gives plain "B", without a leading dot.
  if (!name.empty()) full = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  return std::make_shared<Logger>(core_, std::move(full), fields_);
}

LoggerPtr Logger::With(Fields fields) const {
  // Works on a copy, so the parent's entries do not gain the new fields. Keys are not compared:
  // one given twice stays in the list twice.
  Fields all = fields_;
  all.insert(all.end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
  return std::make_shared<Logger>(core_, name_, std::move(all));
}

bool Logger::Enabled(Level level) const {
  if (L(level) >= core_->console_level.load(std::memory_order_relaxed)) return true;
  return core_->buffer && L(level) >= core_->file_level.load(std::memory_order_relaxed);
}

void Logger::SetConsoleLevel(Level level) {
  std::unique_lock lk(mu_);
  core_->console_level.store(L(level), std::memory_order_relaxed);
}

void Logger::SetFileLevel(Level level) {
  std::unique_lock lk(mu_);
  core_->file_level.store(L(level), std::memory_order_relaxed);
}

Level Logger::GetConsoleLevel() const {
  std::shared_lock lk(mu_);
  return ToLevel(core_->console_level.load(std::memory_order_relaxed));
}

Level Logger::GetFileLevel() const {
  std::shared_lock lk(mu_);
  return ToLevel(core_->file_level.load(std::memory_order_relaxed));
}

void Logger::Sync() const {
  // Does nothing for a logger without file output or after Close. A failed flush is reported on
  // standard error, as the caller gets no result.
  if (core_->buffer && core_->file_open.load(std::memory_order_acquire)) {
    auto r = core_->buffer->Flush();
    if (!r) ReportWriteError(r.error());
  }
}

errors::Result<void> Logger::Close() {
  std::unique_lock lk(mu_);
  Core& c = *core_;
  std::lock_guard close_lk(c.close_mu);
  // The exchange lets one caller do the closing; later calls, from children too, return success at
  // once. Clearing the flag first also keeps new entries away from the buffer while it is being
  // stopped.
  if (!c.file || !c.file_open.exchange(false)) return {};
  (void)c.buffer->Stop();  // writes out what it holds
  // Must follow the buffer's Stop, whose last batch still goes into this file.
  return c.file->Close();
}

errors::Result<void> Logger::ReopenFile() {
  Core& c = *core_;
  std::lock_guard close_lk(c.close_mu);
  if (!c.file || !c.file_open.load(std::memory_order_acquire)) return {};
  // On failure the buffer is not flushed from here, and the caller gets the reason.
  if (auto r = c.file->Reopen(); !r) return r;
  // What the buffer kept while no card was in goes to this one now, before a
  // card pulled soon after takes it away again.
  return c.buffer->Flush();
}

namespace {
// The log file's losses and the lines dropped while it was away (see
// FileGoneCount and FileDroppedCount), counted by every file logger made.
std::atomic<uint64_t> file_gone_count{0};
std::atomic<uint64_t> file_dropped_count{0};
}  // namespace

// ---- construction ----

errors::Result<LoggerPtr> New(const Config& cfg, WriteFn console) {
  // Filled completely before any Logger sees it. A failure on the way returns without touching the
  // process-wide logger, since installing the result is left to the caller.
  auto core = std::make_shared<Core>();
  core->console_level.store(L(cfg.ConsoleLevel));
  core->file_level.store(L(cfg.FileLevel));
  core->development = cfg.Development;
  core->console = std::move(console);
  if (cfg.ConsoleEncoding == Encoding::Console)
    core->console_enc = EncoderSettings{false, false, false, true};
  else
    core->console_enc = EncoderSettings{true, true, true, false};
  // The two middle settings, which put the time and caller in a line, are on for the file in
  // either encoding; the plain console encoding above leaves both off.
  core->file_enc = EncoderSettings{cfg.FileEncoding != Encoding::Console, true, true, false};

  if (cfg.FileEnable) {
    RotatingFile::Options opt;
    opt.filename = cfg.FilePath;
    // A MaxSize of 10 becomes 10 * 1048576 = 10485760 bytes; zero or a negative value is passed on
    // as 0.
    opt.max_size = cfg.MaxSize > 0 ? cfg.MaxSize * kMiB : 0;
    opt.max_backups = cfg.MaxBackups;
    opt.max_age_days = cfg.MaxAge;
    opt.compress = cfg.Compress;
    // Otherwise the default in Options stands.
    if (cfg.FileCheckInterval.count() > 0) opt.check_every = cfg.FileCheckInterval;
    opt.card = cfg.CardMountPoint;
    opt.mount_table = cfg.MountTable;
    // Copies the path, because the callback is kept by the file and may run long after cfg is
    // gone.
    opt.on_gone = [path = cfg.FilePath](const errors::Error& why) {
      file_gone_count.fetch_add(1, std::memory_order_relaxed);
      ReportWriteError(format::Errorf("log file %s given up until it can be made again: %v", path, why));
    };
    opt.on_dropped = [](uint64_t lines) { file_dropped_count.fetch_add(lines, std::memory_order_relaxed); };
    auto file = RotatingFile::Open(std::move(opt));
    if (!file) return errors::Fail(file.error());
    core->file = *file;
    // A flush never exceeds what one file may hold.
    int64_t size = cfg.BufferSize > 0 ? cfg.BufferSize : kDefaultBufferSize;
    // RotatingFile refuses a single write longer than its maximum, so a 2 MiB buffer over a 1 MiB
    // file is cut to 1 MiB.
    size = std::min(size, core->file->MaxSize());
    auto interval = cfg.FlushInterval.count() > 0 ? cfg.FlushInterval : kDefaultFlushInterval;
    // The last callback tells the flushing task whether the file has been let go; while it has,
    // the task keeps its batch for the next card instead of having it dropped.
    core->buffer = std::make_shared<BufferedWriter>(
        [f = core->file.get()](std::string_view data) { return f->Write(data); }, static_cast<size_t>(size),
        interval, [](const errors::Error& err) { ReportWriteError(err); },
        [f = core->file.get()] { return f->Away(); });
    // Set last, once both the file and the buffer exist; until then Log and Sync leave the file
    // side alone.
    core->file_open.store(true);
  }
  return std::make_shared<Logger>(std::move(core), std::string(), Fields{});
}

// ---- the process-wide logger ----

namespace {

// Until Init: everything from debug up on standard error, with time and caller.
LoggerPtr MakePreset() {
  // Has no file or buffer, so the file level has no effect here. Development mode makes a DPanic
  // entry throw until Init installs the configured setting.
  auto core = std::make_shared<Core>();
  core->console_level.store(L(Level::Debug));
  core->file_level.store(L(Level::Debug));
  core->development = true;
  core->console_enc = EncoderSettings{false, true, true, true};
  core->console_fd = 2;
  return std::make_shared<Logger>(std::move(core), std::string(), Fields{});
}

// Never destroyed: tasks may still log while the process exits. Every logger
// stored here is also the libraries' default (logging::Default).
std::atomic<LoggerPtr>& Global() {
  // A function-local static is initialised once even when several threads arrive together, and it
  // works from other files' static initialisers, whatever order those run in.
  static auto* g = [] {
    auto preset = MakePreset();
    logging::SetDefault(preset);
    return new std::atomic<LoggerPtr>(std::move(preset));
  }();
  return *g;
}

// Installed when the program starts, so that library code logging before anyone
// touches this package already writes through it.
[[maybe_unused]] const bool kInstalled = (Global(), true);

void StoreGlobal(const LoggerPtr& l) {
  // Both places are set so that library code and the package functions use the same logger.
  Global().store(l);
  logging::SetDefault(l);
}

LoggerPtr ExchangeGlobal(const LoggerPtr& l) {
  auto previous = Global().exchange(l);
  logging::SetDefault(l);
  return previous;
}

// Guarded by mu. kept holds the settings of the first Init, which EnableFileLogging needs later.
struct PackageState {
  std::mutex mu;
  bool initialized = false;
  Config kept;
  // EnableFileLogging failed (no card, say): the next ReopenFile tries again.
  bool file_pending = false;
};

PackageState& State() {
  static auto* s = new PackageState;
  return *s;
}

errors::Result<void> PrepareLogPath(const Config& cfg) {
  const std::string& path = cfg.FilePath;
  // Checked before anything is created, so that with the card out no folders appear under its bare
  // mount point.
  if (auto card = CardFor(path, cfg.CardMountPoint, cfg.MountTable); !card) return errors::Fail(card.error());
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {};
  // Only a missing path is worth creating. A parent that is a plain file, for instance, ends here
  // with "not a directory".
  if (errno != ENOENT) return errors::Fail(files::PathError("stat", path, errno));
  const std::string dir = files::ParentDir(path);
  auto r = files::MkdirAll(dir, 0777);
  if (!r) return errors::Fail(format::Errorf("failed to create log directory %s: %w", dir, r.error()));
  // The umask reduces the mode given to open, so fchmod sets 0666 afterwards. Without O_TRUNC, a
  // file that appeared since the stat keeps its content.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0)
    return errors::Fail(format::Errorf("failed to create log file %s: %w", path, files::PathError("open", path, errno)));
  ::fchmod(fd, 0666);
  if (::close(fd) != 0)
    return errors::Fail(format::Errorf("failed to create log file %s: %w", path, files::PathError("close", path, errno)));
  return {};
}

}  // namespace

errors::Result<void> Init(const Config& cfg) {
  auto& s = State();
  std::lock_guard lk(s.mu);
  // The first call wins: later ones succeed without applying their settings.
  if (s.initialized) return {};
  s.initialized = true;
  s.kept = cfg;
  Config console_only = cfg;
  // Only this copy has the file switched off; kept retains the caller's choice, so the file is not
  // touched before EnableFileLogging.
  console_only.FileEnable = false;
  auto l = New(console_only);
  if (!l) return errors::Fail(l.error());
  StoreGlobal(*l);
  return {};
}

void MustInit(const Config& cfg) {
  auto r = Init(cfg);
  if (!r) throw PanicError(format::Sprintf("failed to initialize logger: %v", r.error()));
}

namespace {

// The caller holds s.mu.
errors::Result<void> EnableFileLoggingLocked(PackageState& s) {
  if (!s.kept.FileEnable) return {};
  if (s.kept.FilePath.empty()) return errors::Fail(errors::Error::New("file logging path is not configured"));
  // Set before the steps that can fail, so each failure return leaves it on for the next
  // ReopenFile. The two returns above come earlier: with the file switched off or without a path
  // there is nothing to retry.
  s.file_pending = true;
  auto prep = PrepareLogPath(s.kept);
  if (!prep) return errors::Fail(format::Errorf("failed to initialize log file path: %w", prep.error()));
  auto l = New(s.kept);
  if (!l) return errors::Fail(format::Errorf("failed to create file logger: %w", l.error()));
  s.file_pending = false;
  // The new logger is installed before the old one is closed, so entries logged meanwhile have
  // somewhere to go. Children of the old logger stay on its Core and keep only their console.
  auto previous = ExchangeGlobal(*l);
  if (previous) (void)previous->Close();
  return {};
}

}  // namespace

errors::Result<void> EnableFileLogging() {
  auto& s = State();
  std::lock_guard lk(s.mu);
  return EnableFileLoggingLocked(s);
}

errors::Result<void> ReopenFile() {
  {
    auto& s = State();
    std::lock_guard lk(s.mu);
    // Enabling opens the file at its path, so no reopening is needed after it. The lock is
    // released before the ordinary case below, which relies on the Core's own close_mu.
    if (s.file_pending) return EnableFileLoggingLocked(s);
  }
  return Global().load()->ReopenFile();
}

uint64_t FileGoneCount() { return file_gone_count.load(std::memory_order_relaxed); }
uint64_t FileDroppedCount() { return file_dropped_count.load(std::memory_order_relaxed); }

void Debug(std::string_view msg, Fields fields, SourceLoc loc) {
  // loc was taken at the caller by the default argument and must be passed on; otherwise the line
  // would name this function as its origin.
  Global().load()->Log(Level::Debug, msg, std::move(fields), loc);
}
void Info(std::string_view msg, Fields fields, SourceLoc loc) {
  Global().load()->Log(Level::Info, msg, std::move(fields), loc);
}
void Warn(std::string_view msg, Fields fields, SourceLoc loc) {
  Global().load()->Log(Level::Warn, msg, std::move(fields), loc);
}
void Error(std::string_view msg, Fields fields, SourceLoc loc) {
  Global().load()->Log(Level::Error, msg, std::move(fields), loc);
}
void Warn(const context::Context& ctx, std::string_view msg, Fields fields, SourceLoc loc) {
  Global().load()->Warn(ctx, msg, std::move(fields), loc);
}
void Error(const context::Context& ctx, std::string_view msg, Fields fields, SourceLoc loc) {
  Global().load()->Error(ctx, msg, std::move(fields), loc);
}
void Fatal(std::string_view msg, Fields fields, SourceLoc loc) {
  Global().load()->Log(Level::Fatal, msg, std::move(fields), loc);
  std::_Exit(1);  // not reached
}

// The child is bound to the Core of this moment. One taken before EnableFileLogging does not write
// to the file afterwards, nor does it follow later level changes.
LoggerPtr Named(std::string_view name) { return Global().load()->Named(name); }
LoggerPtr Get() { return Global().load(); }

errors::Result<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  // Folds ASCII letters only and trims nothing: "WARN" is accepted while " info" is an error,
  // which quotes the name as it was given.
  for (auto& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (lower.empty() || lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "dpanic") return Level::DPanic;
  if (lower == "panic") return Level::Panic;
  if (lower == "fatal") return Level::Fatal;
  return errors::Fail(format::Errorf("unrecognized level: %q", name));
}

errors::Result<void> SetConsoleLevel(std::string_view name) {
  auto level = ParseLevel(name);
  if (!level) return errors::Fail(level.error());
  // Changes the current logger's Core and not the kept settings, so a later EnableFileLogging
  // starts again from the configured levels.
  Global().load()->SetConsoleLevel(*level);
  return {};
}

errors::Result<void> SetFileLevel(std::string_view name) {
  auto level = ParseLevel(name);
  if (!level) return errors::Fail(level.error());
  Global().load()->SetFileLevel(*level);
  return {};
}

void RedirectStdLog() {
  (void)Global();  // the libraries' default is this package's logger from here on
  logging::RedirectStdLog();
}

void StdLog(std::string_view line, SourceLoc loc) {
  (void)Global();
  logging::StdLog(line, loc);
}

errors::Result<void> Close() { return Global().load()->Close(); }

LoggerPtr ReplaceGlobal(LoggerPtr l) { return ExchangeGlobal(l); }

// ---- Capture ----

Capture::Capture(Level level)
    : mu_(std::make_shared<std::mutex>()), lines_(std::make_shared<std::vector<std::string>>()) {
  // File output is off by default, so the capture creates nothing on disk.
  Config cfg;
  cfg.ConsoleLevel = level;
  cfg.FileLevel = level;
  // The function shares ownership of the mutex and the lines, since a child logger taken during
  // the capture may outlive it and still write.
  auto l = New(cfg, [mu = mu_, lines = lines_](std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::lock_guard lk(*mu);
    lines->emplace_back(line);
  });
  previous_ = ReplaceGlobal(*l);
}

// Puts back what was installed at construction, so nested captures must end in reverse order.
Capture::~Capture() { ReplaceGlobal(previous_); }

std::vector<std::string> Capture::Lines() const {
  // Returns a copy made under the lock, as other threads may still be appending.
  std::lock_guard lk(*mu_);
  return *lines_;
}

std::string Capture::Text() const {
  std::lock_guard lk(*mu_);
  std::string out;
  for (const auto& l : *lines_) out.append(l).append("\n");
  return out;
}

}  // namespace vexo::logger
