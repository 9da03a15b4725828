// The log-file routes and the log-level route. The same two log handlers serve the
// cloud tunnel and the local server: on the tunnel's writer (an http::FullWriter)
// an answer is one response frame, so the file is read whole, up to a ceiling; on
// a direct connection it is streamed.
//
// Only regular files below the log root are listed and served: a "logs" folder or
// a target is resolved through links and must still lie below the root, and the
// opened descriptor must be a regular file; anything else is answered 404 with an
// empty body. A direct download of a file that cannot be opened is answered by
// the cause (404 "404 page not found", 403 "403 Forbidden") unless compressed.
// Paths holding a NUL or another control byte never reach a file call.
//
// The local server mounts them as
//   GET  <prefix>/api/v1/debug/log-files                 LogsHandler()
//   GET  <prefix>/api/v1/debug/log-files/{target:.+}     LogFileHandler()
//   POST <prefix>/api/v1/debug/loglevel                  LogLevelHandler()
// (the path variable must be named "target").
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"

namespace vexo::controller {

// The fixed directory below which log files are looked for (folder/logs/name).
inline constexpr const char* kLogRoot = "/var/spool/storage/SD_DISK/velmora";

struct LogFileOptions {
  std::string Root = kLogRoot;
  // Largest file (or compressed form) answered through the tunnel; above it the
  // answer is 500, logged. A tunnel answer is held whole in memory as one frame,
  // so without a cap a large log would cost the camera its memory.
  uint64_t MaxTunnelAnswer = 16 << 20;
};

// {"files":[...]}: every non-directory entry of <root>/<folder>/logs, as
// "folder/logs/name".
void getLogs(http::ResponseWriter& w, http::Request& req, const LogFileOptions& opts = {});
// One log file named by the path variable "target".
void getLogFile(http::ResponseWriter& w, http::Request& req, const LogFileOptions& opts = {});
// Sets the console and/or file log level from {"console":"...","file":"..."}.
void changeLogLevel(http::ResponseWriter& w, http::Request& req);

// The handlers bound to their options, for the routers.
http::Handler LogsHandler(LogFileOptions opts = {});
http::Handler LogFileHandler(LogFileOptions opts = {});
http::Handler LogLevelHandler();

// The target and the path it names below the root, or why not.
errors::Result<std::pair<std::string, std::string>> parseRequest(const http::Request& req, const std::string& root);
// The file in path's directory whose name equals path's last element ignoring case.
errors::Result<std::string> findFileCaseInsensitive(const std::string& path);
bool isGzipFile(std::string_view path);

}  // namespace vexo::controller
