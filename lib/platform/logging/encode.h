// The line formats of log entries, shared by every Logger implementation: JSON
// ({"l":"info","t":...,"n":...,"c":...,"m":...,fields}) and console
// (time, level, name, caller, message and the fields as a JSON object, tab-separated).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/platform/logging/logging.h"

namespace vexo::logging {

// How one output renders an entry.
struct EncoderSettings {
  bool json = false;
  bool time = false;
  bool caller = false;
  bool capital = false;
};

struct Entry {
  Level level;
  std::chrono::system_clock::time_point time;
  const std::string& name;
  const SourceLoc& loc;
  std::string_view msg;
  const Fields& context;  // fields of the logger, written first
  const Fields& fields;
};

// Appends the entry and its "\n" to out.
void Encode(std::string& out, const EncoderSettings& encoder, const Entry& e);
std::string_view LevelText(Level l, bool capital);
// ISO 8601 local time with milliseconds: 2025-03-01T12:00:00.000Z or ...+0100.
void AppendTime(std::string& out, std::chrono::system_clock::time_point tp);
// Writes s whole to the descriptor (standard output or error), under one
// process-wide lock so lines of different loggers stay whole.
void WriteStdFd(int fd, std::string_view s);

}  // namespace vexo::logging
