/*
 * Builds typed fields, holds the process-wide logger and implements the logger that writes lines.
 * Default() reads the global slot and falls back to a standard error logger while it is empty.
 * StdLog bypasses both and writes to descriptor 2 until RedirectStdLog sets its flag, then goes
 * through Default(); nothing here clears that flag.
 */
#include "lib/platform/logging/logging.h"

#include <atomic>
#include <mutex>

#include "lib/platform/context/context.h"
#include "lib/platform/logging/encode.h"
#include "lib/platform/logging/json_field.h"

namespace vexo::logging {

Field String(std::string key, std::string_view v) { return Field{std::move(key), std::string(v)}; }
Field Int(std::string key, int64_t v) { return Field{std::move(key), v}; }
Field Uint(std::string key, uint64_t v) { return Field{std::move(key), v}; }
Field Float(std::string key, double v) { return Field{std::move(key), v}; }
Field Bool(std::string key, bool v) { return Field{std::move(key), v}; }
Field Duration(std::string key, std::chrono::nanoseconds v) { return Field{std::move(key), v}; }
Field Strings(std::string key, std::vector<std::string> v) { return Field{std::move(key), std::move(v)}; }
Field Any(std::string key, nlohmann::ordered_json v) {
  // Held through a shared pointer to const, so copying the field does not copy the JSON tree.
  return Field{std::move(key), std::make_shared<const JsonValue>(JsonValue{std::move(v)})};
}
Field Err(const errors::Error& err) { return NamedError("error", err); }
Field NamedError(std::string key, const errors::Error& err) {
  if (!err) return Field{std::move(key), nullptr};
  return Field{std::move(key), err.What()};
}

void Logger::Failure(const context::Context& ctx, Level level, std::string_view msg, Fields fields, Loc loc) const {
  if (ctx.Done()) return;
  Log(level, msg, std::move(fields), loc);
}

namespace {

// Writes encoded lines to a function or to a standard stream.
class LineLogger final : public Logger {
 public:
  LineLogger(Level level, EncoderSettings enc, WriteFn write, int fd)
      : level_(level), enc_(enc), write_(std::move(write)), fd_(fd) {}

  void Log(Level level, std::string_view msg, Fields fields, Loc loc) const override {
    if (!Enabled(level)) return;
    // Entry holds references, so the empty name and context need objects that outlive the Encode
    // call.
    static const std::string kNoName;
    static const Fields kNoFields;
    std::string line;
    line.reserve(256);
    Encode(line, enc_, Entry{level, std::chrono::system_clock::now(), kNoName, loc, msg, kNoFields, fields});
    if (write_) {
      // Serializes calls to this logger's function. The mutex is not recursive, so the function
      // must not log to the same logger.
      std::lock_guard lk(mu_);
      write_(line);
    } else {
      WriteStdFd(fd_, line);
    }
  }
  bool Enabled(Level level) const override { return level >= level_; }

 private:
  Level level_;
  EncoderSettings enc_;
  WriteFn write_;
  int fd_;
  mutable std::mutex mu_;
};

// Until the application installs its logger: everything from debug up on
// standard error, with time and caller.
LoggerPtr Fallback() {
  static auto* l = new LoggerPtr(std::make_shared<LineLogger>(Level::Debug, EncoderSettings{false, true, true, true},
                                                              nullptr, 2));
  return *l;
}

// Never destroyed: tasks may still log while the process exits.
std::atomic<LoggerPtr>& Global() {
  static auto* g = new std::atomic<LoggerPtr>(nullptr);
  return *g;
}

std::atomic<bool> std_log_redirected{false};

}  // namespace

LoggerPtr Default() {
  // Loaded once: a second load could return null if SetDefault(nullptr) ran between the check and
  // the return. The returned pointer keeps its logger alive after a replacement.
  auto l = Global().load();
  return l ? l : Fallback();
}

void SetDefault(LoggerPtr l) { Global().store(std::move(l)); }

void RedirectStdLog() { std_log_redirected.store(true); }

void StdLog(std::string_view line, SourceLoc loc) {
  if (!std_log_redirected.load()) {
    if (!line.empty() && line.back() == '\n') {
      WriteStdFd(2, line);
    } else {
      // The newline is joined on first so the line goes out under a single lock.
      std::string l(line);
      l += '\n';
      WriteStdFd(2, l);
    }
    return;
  }
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto b = line.find_first_not_of(kSpace);
  // For " a b\n", b is 1 and the last kept index 3, giving 3 characters, "a b". A blank line
  // becomes an empty message and is still logged.
  line = b == std::string_view::npos ? std::string_view() : line.substr(b, line.find_last_not_of(kSpace) - b + 1);
  Default()->Log(Level::Warn, line, {}, loc);
}

LoggerPtr NewLineLogger(Level level, WriteFn write) {
  return std::make_shared<LineLogger>(level, EncoderSettings{false, false, false, true}, std::move(write), 1);
}

}  // namespace vexo::logging
