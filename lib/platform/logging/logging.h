// The logging interface of the libraries: a message plus typed fields at a level.
// Library code logs through a Logger it is given, or through Default(), the
// process-wide one; the application's logger (src/logger) implements Logger and
// installs itself as the default. Until then Default() writes to standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/platform/errors/error.h"

namespace vexo::context {
class Context;
}  // namespace vexo::context

namespace vexo::logging {

// The caller of a logging call. std::source_location is missing with some of the
// compilers we build with (clang 14 on libstdc++ 12, used for the fuzzers), so this
// is the same idea on the compiler builtins both compilers have.
struct SourceLoc {
  static constexpr SourceLoc current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) noexcept {
    SourceLoc l;
    l.file_ = file;
    l.line_ = line;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  const char* file_ = "";
  unsigned line_ = 0;
};

enum class Level : int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

// A JSON value of a field (nested objects and lists); defined in json_field.h so
// that a unit which only logs does not parse the JSON library's header.
struct JsonValue;

// One typed field of an entry.
struct Field {
  std::string key;
  // Durations print as seconds; nullptr prints null.
  std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds, std::vector<std::string>,
               std::nullptr_t, std::shared_ptr<const JsonValue>>
      value;
};
using Fields = std::vector<Field>;

Field String(std::string key, std::string_view v);
Field Int(std::string key, int64_t v);
Field Uint(std::string key, uint64_t v);
Field Float(std::string key, double v);
Field Bool(std::string key, bool v);
Field Duration(std::string key, std::chrono::nanoseconds v);
Field Strings(std::string key, std::vector<std::string> v);
// The error under the key "error" (its text); a nil error prints as null.
Field Err(const errors::Error& err);
Field NamedError(std::string key, const errors::Error& err);

// Where entries go. Implementations are safe for concurrent use.
class Logger {
 public:
  using Loc = SourceLoc;
  virtual ~Logger() = default;

  // Writes the entry when its level is enabled.
  virtual void Log(Level level, std::string_view msg, Fields fields, Loc loc) const = 0;
  virtual bool Enabled(Level level) const = 0;

  void Debug(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
    Log(Level::Debug, msg, std::move(fields), loc);
  }
  void Info(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
    Log(Level::Info, msg, std::move(fields), loc);
  }
  void Warn(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
    Log(Level::Warn, msg, std::move(fields), loc);
  }
  void Error(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
    Log(Level::Error, msg, std::move(fields), loc);
  }

  // The failure line of a step that ran under ctx: written as the plain Warn or
  // Error writes it while ctx runs, dropped once ctx has ended. A step that the
  // stop cut short (or whose caller went) has not failed; its error only says
  // that it was no longer wanted. This is the one place that rule is kept: a
  // step logs its failures through these and needs no guard of its own.
  //
  // ctx is the context whose end means the work is no longer wanted (the
  // application's, the pass's, the caller's), not a time-out the step set
  // itself: a step that ran out of its own time has failed, and says so.
  void Warn(const context::Context& ctx, std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
    Failure(ctx, Level::Warn, msg, std::move(fields), loc);
  }
  void Error(const context::Context& ctx, std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
    Failure(ctx, Level::Error, msg, std::move(fields), loc);
  }

 private:
  void Failure(const context::Context& ctx, Level level, std::string_view msg, Fields fields, Loc loc) const;
};
using LoggerPtr = std::shared_ptr<const Logger>;

// The process-wide logger (never null).
LoggerPtr Default();
// Installs l as the process-wide logger (null restores the standard error one).
void SetDefault(LoggerPtr l);

// The plain process-wide text log that library code uses for its own complaints
// (such as the HTTP server's): standard error until RedirectStdLog, afterwards the
// line, trimmed of surrounding white space, at the warn level on Default().
void StdLog(std::string_view line, SourceLoc loc = SourceLoc::current());
void RedirectStdLog();

// A logger writing each entry as one tab-separated line (level in capitals,
// message, fields as a JSON object) to `write`, from `level` up. Tests use it to
// capture what a component logs.
using WriteFn = std::function<void(std::string_view)>;
LoggerPtr NewLineLogger(Level level, WriteFn write);

}  // namespace vexo::logging
