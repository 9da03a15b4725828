// Serving one opened regular file on a direct connection: content type from the
// extension or the content, Last-Modified, If-Modified-Since, single byte ranges
// (a request for several ranges gets the whole file), streamed in 32 KiB chunks.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "lib/platform/http/http.h"

namespace vexo::controller {

inline constexpr size_t kFileChunk = 32 * 1024;

// fd is open for reading; size and mtime are its fstat figures. The descriptor
// stays the caller's.
void ServeOpenFile(http::ResponseWriter& w, const http::Request& req, int fd, std::string_view name, int64_t size,
                   std::time_t mtime);

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string FormatHTTPDate(std::time_t t);

}  // namespace vexo::controller
