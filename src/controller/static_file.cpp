/*
 * Answers a request for an already opened file, from the conditional check to the last chunk of
 * the body. ServeOpenFile first settles If-Modified-Since, which may end in a 304, then picks the
 * content type by extension or by the first bytes, then lets ParseRange choose the part to send.
 * Headers must be complete before WriteHeader, and the body follows only for methods other than
 * HEAD. Reads use pread at explicit offsets, so the descriptor's own position is neither used nor
 * moved.
 */
#include "src/controller/static_file.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "lib/platform/strings/strings.h"

namespace vexo::controller {

namespace {

// Only the last extension counts, in either case: "a.log.GZ" is gzip. An empty result tells
// ServeOpenFile to look at the content.
std::string TypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  const std::string ext = strings::ToLower(name.substr(dot));
  if (ext == ".gz") return "application/gzip";
  if (ext == ".json") return "application/json";
  if (ext == ".txt" || ext == ".log") return "text/plain; charset=utf-8";
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  return "";
}

// The common cases of content sniffing for files without a known extension.
std::string Sniff(std::string_view d) {
  // The casts are needed because plain char may be signed, and a negative value would never equal
  // 0x8b.
  if (d.size() >= 2 && static_cast<unsigned char>(d[0]) == 0x1f && static_cast<unsigned char>(d[1]) == 0x8b) {
    return "application/x-gzip";
  }
  for (unsigned char c : d) {
    // Tab, line feed, form feed, carriage return and escape (0x1b) are left out of these ranges
    // because they occur in text. Empty content counts as text too.
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::optional<std::time_t> ParseHTTPDate(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local zone.
  return timegm(&tm);
}

struct Range {
  int64_t start = 0;
  int64_t length = 0;
};

// One "bytes=" range against size: nullopt when the header asks for none we
// honour (several ranges: the whole file), an unsatisfiable range as length -1.
std::optional<Range> ParseRange(std::string_view h, int64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (h.substr(0, kPrefix.size()) != kPrefix) return Range{0, -1};
  std::string_view wanted = h.substr(kPrefix.size());
  if (wanted.find(',') != std::string_view::npos) return std::nullopt;
  while (!wanted.empty() && wanted.front() == ' ') wanted.remove_prefix(1);
  while (!wanted.empty() && wanted.back() == ' ') wanted.remove_suffix(1);
  size_t dash = wanted.find('-');
  if (dash == std::string_view::npos) return Range{0, -1};
  auto num = [](std::string_view t, int64_t& out) {
    // Eighteen digits always fit in an int64_t, so the sum below cannot overflow.
    if (t.empty() || t.size() > 18) return false;
    out = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  std::string_view a = wanted.substr(0, dash), b = wanted.substr(dash + 1);
  int64_t x = 0, y = 0;
  if (a.empty()) {
    // The last y bytes.
    if (!num(b, y) || y == 0) return Range{0, -1};
    // An empty file has no last bytes, and no byte range can say so
    // ("bytes 0--1/0"): the whole file, which is nothing.
    if (size == 0) return std::nullopt;
    // Asking for more than there is means the whole file: "bytes=-100" of 27 bytes gives start 0,
    // length 27.
    if (y > size) y = size;
    return Range{size - y, y};
  }
  if (!num(a, x) || x >= size) return Range{0, -1};
  if (b.empty()) return Range{x, size - x};
  if (!num(b, y) || y < x) return Range{0, -1};
  // An end past the file is cut back: "bytes=20-99" of 27 bytes becomes 20-26, length 7.
  if (y >= size) y = size - 1;
  return Range{x, y - x + 1};
}

}  // namespace

std::string FormatHTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

void ServeOpenFile(http::ResponseWriter& w, const http::Request& req, int fd, std::string_view name, int64_t size,
                   std::time_t mtime) {
  http::Header& h = w.Headers();
  const std::string lastModified = mtime > 0 ? FormatHTTPDate(mtime) : "";
  if (!lastModified.empty()) h.Set("Last-Modified", lastModified);

  if ((req.method == "GET" || req.method == "HEAD") && mtime > 0) {
    auto since = ParseHTTPDate(req.header.Get("If-Modified-Since"));
    if (since && mtime <= *since) {
      h.Del("Content-Type");
      h.Del("Content-Length");
      w.WriteHeader(304);
      return;
    }
  }

  std::string type = TypeByExtension(name);
  if (type.empty()) {
    char buf[512];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    type = Sniff(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
  }
  // A type the caller has already set is kept.
  if (!h.Has("Content-Type")) h.Set("Content-Type", type);
  h.Set("Accept-Ranges", "bytes");

  int status = 200;
  int64_t start = 0, length = size;
  const std::string rangeHeader = req.header.Get("Range");
  const std::string ifRange = req.header.Get("If-Range");
  // If-Range must equal the Last-Modified text exactly; otherwise the range is ignored and the
  // whole file goes out with 200.
  if (!rangeHeader.empty() && (ifRange.empty() || ifRange == lastModified)) {
    if (auto r = ParseRange(rangeHeader, size)) {
      if (r->length < 0) {
        h.Set("Content-Range", "bytes */" + std::to_string(size));
        http::Error(w, "invalid range: failed to overlap", 416);
        return;
      }
      status = 206;
      start = r->start;
      length = r->length;
      h.Set("Content-Range",
            "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size));
    }
  }
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  if (req.method == "HEAD") return;

  std::string buf(kFileChunk, '\0');
  int64_t off = start, left = length;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    ssize_t n = ::pread(fd, buf.data(), want, off);
    if (n <= 0) return;  // the file shrank or failed: the answer ends early
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    off += n;
    left -= n;
  }
}

}  // namespace vexo::controller
