/*
 * Renders a log entry as one line appended to the caller's string, and writes finished lines to a
 * descriptor. Encode chooses between compact JSON and tab-separated text; in both, the fields go
 * through AppendFields to AppendValue, which picks a format by the type held and hands nested JSON
 * to the recursive AppendJSON. The `spaced` flag travels down that path and changes only the
 * blanks after commas and colons.
 */
#include "lib/platform/logging/encode.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "lib/platform/gojson/gojson.h"
#include "lib/platform/logging/json_field.h"

namespace vexo::logging {

namespace {

// The caller as its last directory and file name, a colon and the line.
void AppendCaller(std::string& out, const SourceLoc& loc) {
  std::string_view file = loc.file_name();
  auto last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    auto prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
  }
  out.append(file);
  out += ':';
  out += std::to_string(loc.line());
}

// JSON has no number for NaN or the infinities, so they are written as strings.
void AppendFloat(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "\"NaN\"";
  } else if (std::isinf(f)) {
    out += f > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    // Fixed notation never uses an exponent, so the largest doubles take 309 digits and the
    // smallest about 326 characters. With 400 bytes the conversion cannot run out of room.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
}

// QuoteString supplies the surrounding quotes along with the escapes, so callers add none.
void AppendString(std::string& out, std::string_view s) { out += gojson::QuoteString(s, false); }

void AppendJSON(std::string& out, const nlohmann::ordered_json& v, bool spaced) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: out += "null"; return;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case T::number_integer: out += std::to_string(v.get<int64_t>()); return;
    // Kept apart from the signed case: values above the int64_t maximum would print as negative
    // there.
    case T::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
    case T::number_float: AppendFloat(out, v.get<double>()); return;
    case T::string: AppendString(out, v.get_ref<const std::string&>()); return;
    case T::binary: out += gojson::Marshal(v); return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += spaced ? ", " : ",";
        first = false;
        AppendJSON(out, e, spaced);
      }
      out += ']';
      return;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += spaced ? ", " : ",";
        first = false;
        AppendString(out, k);
        out += spaced ? ": " : ":";
        AppendJSON(out, e, spaced);
      }
      out += '}';
      return;
    }
  }
}

void AppendValue(std::string& out, const Field& f, bool spaced) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          AppendString(out, v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, uint64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<V, double>) {
          AppendFloat(out, v);
        } else if constexpr (std::is_same_v<V, std::chrono::nanoseconds>) {
          // Nanoseconds to seconds: 1500 ms is 1500000000 / 1e9, printed as 1.5.
          AppendFloat(out, static_cast<double>(v.count()) / 1e9);
        } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
          out += '[';
          bool first = true;
          for (const auto& s : v) {
            if (!first) out += spaced ? ", " : ",";
            first = false;
            AppendString(out, s);
          }
          out += ']';
        } else if constexpr (std::is_same_v<V, std::nullptr_t>) {
          out += "null";
        } else {
          // What remains is the shared pointer to a JsonValue, which may be null. A type added to
          // the variant needs its own branch above, or it lands here.
          if (v)
            AppendJSON(out, v->value, spaced);
          else
            out += "null";
        }
      },
      f.value);
}

// Appends `"k":v` pairs (with a leading separator when not first).
void AppendFields(std::string& out, const Fields& fields, bool spaced, bool& first) {
  for (const auto& f : fields) {
    // `first` belongs to the caller, so two calls in a row continue one list. Keys are not
    // compared: one present in both the context and the fields is written twice.
    if (!first) out += spaced ? ", " : ",";
    first = false;
    AppendString(out, f.key);
    out += spaced ? ": " : ":";
    AppendValue(out, f, spaced);
  }
}

// One mutex serves every descriptor, so lines to standard output and standard error wait for each
// other.
std::mutex& FdMutex() {
  static auto* mu = new std::mutex;  // never destroyed: loggers may write while the process exits
  return *mu;
}

}  // namespace

std::string_view LevelText(Level l, bool capital) {
  switch (l) {
    case Level::Debug: return capital ? "DEBUG" : "debug";
    case Level::Info: return capital ? "INFO" : "info";
    case Level::Warn: return capital ? "WARN" : "warn";
    case Level::Error: return capital ? "ERROR" : "error";
    case Level::DPanic: return capital ? "DPANIC" : "dpanic";
    case Level::Panic: return capital ? "PANIC" : "panic";
    case Level::Fatal: return capital ? "FATAL" : "fatal";
  }
  return capital ? "LEVEL(?)" : "Level(?)";
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point tp) {
  auto ms_total = std::chrono::floor<std::chrono::milliseconds>(tp.time_since_epoch()).count();
  // Rounds down before 1970 too, keeping the milliseconds within 0 to 999: -1 ms gives (-1 - 999)
  // / 1000 = -1 second and -1 + 1000 = 999 ms.
  auto secs_total = ms_total >= 0 ? ms_total / 1000 : (ms_total - 999) / 1000;
  time_t secs = static_cast<time_t>(secs_total);
  int ms = static_cast<int>(ms_total - secs_total * 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  out.append(buf, static_cast<size_t>(n));
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
    return;
  }
  char sign = off < 0 ? '-' : '+';
  // The sign is printed separately, so the division must see a positive offset: -12600 seconds
  // gives 3 hours and 210 % 60 = 30 minutes, "-0330".
  if (off < 0) off = -off;
  n = std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, off / 3600, (off / 60) % 60);
  out.append(buf, static_cast<size_t>(n));
}

void Encode(std::string& out, const EncoderSettings& encoder, const Entry& e) {
  if (encoder.json) {
    out += "{\"l\":\"";
    out += LevelText(e.level, encoder.capital);
    out += '"';
    if (encoder.time) {
      out += ",\"t\":\"";
      AppendTime(out, e.time);
      out += '"';
    }
    if (!e.name.empty()) {
      out += ",\"n\":";
      AppendString(out, e.name);
    }
    if (encoder.caller) {
      out += ",\"c\":\"";
      AppendCaller(out, e.loc);
      out += '"';
    }
    out += ",\"m\":";
    AppendString(out, e.msg);
    // The members above are already written, so even the first field needs a comma.
    bool first = false;
    AppendFields(out, e.context, false, first);
    AppendFields(out, e.fields, false, first);
    out += "}\n";
    return;
  }
  if (encoder.time) {
    AppendTime(out, e.time);
    out += '\t';
  }
  out += LevelText(e.level, encoder.capital);
  if (!e.name.empty()) {
    out += '\t';
    out += e.name;
  }
  if (encoder.caller) {
    out += '\t';
    AppendCaller(out, e.loc);
  }
  out += '\t';
  out += e.msg;
  if (!e.context.empty() || !e.fields.empty()) {
    out += "\t{";
    bool first = true;
    AppendFields(out, e.context, true, first);
    AppendFields(out, e.fields, true, first);
    out += '}';
  }
  out += '\n';
}

void WriteStdFd(int fd, std::string_view s) {
  std::lock_guard lk(FdMutex());
  // write may take only part of the line. The lock is held until the rest is out, or another line
  // could land in the middle.
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      // An interrupted call is retried; after any other error the rest of the line is dropped and
      // the caller is not told.
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace vexo::logging
