/*
 * Builds request bodies and request changes as stored functions that run later, when a request is
 * put together. Each body function makes a new payload per call, so one body can serve several
 * attempts. JSON and form text go out whole in the payload's data, while a file becomes a source
 * callback that pulls the upload piece by piece from disk. Both file variants first obtain a
 * descriptor of their own, then hand it to a shared stream that closes it. Request options edit
 * headers or the query in place.
 */
#include "src/interface/options/options.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "lib/platform/gojson/gojson.h"
#include "lib/platform/strings/strings.h"
#include "src/logger/logger.h"
#include "src/util/close.h"

namespace vexo::interface_options {

namespace {

template <class Json>
Body JSONBody(Json value) {
  // The value is captured once and encoded at each build, so an encoding failure comes back as the
  // result of Request(), not as an exception.
  return Body([value = std::move(value)]() -> errors::Result<Payload> {
    Payload p;
    try {
      p.data = gojson::Marshal(value);
    } catch (const std::exception& e) {
      return errors::Fail(Errorf("encoding request payload failed: %w", errors::Error::New(e.what())));
    }
    p.data += '\n';
    p.content_type = "application/json";
    return p;
  });
}

// Thirty random bytes give 60 hex digits, long enough that the boundary will not turn up inside
// the file, which is never searched for it.
std::string RandomBoundary() {
  unsigned char random[30];
  if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("no random bytes for a multipart boundary");
  return strings::Hex(random);
}

// Keeps a quote in the file name from ending the quoted filename value: a"b becomes a\"b, and a
// backslash is doubled.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Trailing slashes go first, so "/tmp/pkg.eap/" gives "pkg.eap". A path of slashes alone gives
// "/", and an empty one gives ".".
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return path.empty() ? "." : std::string(path);
}

// The streamed multipart body: the part's header, the file's bytes from its
// start, the closing boundary. The file is read at offsets of the stream's own
// (pread), so a descriptor shared with another reader is sent whole. A read
// failure ends the stream with an error so that the request is aborted instead
// of carrying a shortened file as a complete part.
class MultipartStream {
 public:
  MultipartStream(files::OpenFile file, std::string head, std::string tail)
      : file_(std::move(file)), head_(std::move(head)), tail_(std::move(tail)) {}
  ~MultipartStream() { util::CloseOrLog(file_, "FormDataFromFile.file"); }

  // Each call returns bytes from one phase only, so a count below len is normal and only 0 means
  // the end. A finished phase returns nothing itself but loops on into the next.
  errors::Result<size_t> Read(char* buf, size_t len) {
    if (failed_) return errors::Fail(failed_);
    // Without this, pread would return 0 for an empty buffer, which the file phase takes for the
    // end of the file.
    if (len == 0) return size_t{0};
    while (true) {
      switch (phase_) {
        case Phase::Head:
          if (offset_ < head_.size()) return CopyOut(head_, buf, len);
          phase_ = Phase::File;
          break;
        case Phase::File: {
          ssize_t n = ::pread(file_.fd, buf, len, at_);
          if (n > 0) {
            at_ += n;
            return static_cast<size_t>(n);
          }
          // An interrupted read is retried; at_ has not moved, so no byte is lost or sent twice.
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            // Remembering the error makes later calls fail at the top, before they could read from
            // the descriptor closed here.
            failed_ = files::PathError("read", file_.path, errno);
            logger::Error("failed to copy file content to io", {logger::Err(failed_)});
            util::CloseOrLog(file_, "FormDataFromFile.file");
            return errors::Fail(failed_);
          }
          util::CloseOrLog(file_, "FormDataFromFile.file");
          phase_ = Phase::Tail;
          // The head left offset_ at its own length; the tail is copied with the same counter and
          // must start at 0.
          offset_ = 0;
          break;
        }
        case Phase::Tail:
          if (offset_ < tail_.size()) return CopyOut(tail_, buf, len);
          return size_t{0};
      }
    }
  }

 private:
  enum class Phase { Head, File, Tail };

  // Expects offset_ below src.size(), which both callers check. With 10 bytes left and a len of 7,
  // it hands out 7, then 3.
  size_t CopyOut(const std::string& src, char* buf, size_t len) {
    size_t n = std::min(len, src.size() - offset_);
    std::memcpy(buf, src.data() + offset_, n);
    offset_ += n;
    return n;
  }

  files::OpenFile file_;
  std::string head_;
  std::string tail_;
  Phase phase_ = Phase::Head;
  size_t offset_ = 0;
  off_t at_ = 0;  // in the file
  errors::Error failed_;
};

// The upload of an open file the stream owns, under a fresh boundary.
Payload MultipartPayload(files::OpenFile file) {
  std::string boundary = RandomBoundary();
  std::string head = "--" + boundary + "\r\n" +
                     "Content-Disposition: form-data; name=\"packfil\"; filename=\"" + EscapeQuotes(BaseName(file.path)) +
                     "\"\r\n" + "Content-Type: application/octet-stream\r\n\r\n";
  // The leading line break belongs to the delimiter, not to the file, and the two dashes at the
  // end mark the last part.
  std::string tail = "\r\n--" + boundary + "--\r\n";
  // std::function needs a copyable target, so the stream is held by shared pointer; copies of the
  // payload share one read position.
  auto stream = std::make_shared<MultipartStream>(std::move(file), std::move(head), std::move(tail));
  Payload p;
  p.source = [stream](char* buf, size_t len) { return stream->Read(buf, len); };
  p.content_type = "multipart/form-data; boundary=" + boundary;
  return p;
}

}  // namespace

Body JSON(nlohmann::ordered_json value) { return JSONBody(std::move(value)); }
Body JSON(const nlohmann::json& value) { return JSONBody(value); }

Body WWWFormURLEncoded(std::string text) {
  return Body([text = std::move(text)]() -> errors::Result<Payload> {
    Payload p;
    p.data = text;
    p.content_type = "application/x-www-form-urlencoded";
    return p;
  });
}

Body FormDataFromFile(std::string path) {
  return Body([path = std::move(path)]() -> errors::Result<Payload> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return errors::Fail(Errorf("failed to open file for form data: %v", files::PathError("open", path, errno)));
    }
    return MultipartPayload(files::OpenFile{fd, path});
  });
}

Body FormDataFromFile(const files::OpenFile& file) {
  return Body([fd = file.fd, path = file.path]() -> errors::Result<Payload> {
    // The duplicate shares its file offset with the caller's descriptor, which is why the stream
    // reads with pread.
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
      return errors::Fail(Errorf("failed to open file for form data: %v", files::PathError("dup", path, errno)));
    }
    return MultipartPayload(files::OpenFile{own, path});
  });
}

Request Authorization(std::string token) {
  return Request([token = std::move(token)](http::Request& req) { http::SetBearer(req.header, token); });
}

Request Header(std::string key, std::string value) {
  return Request([key = std::move(key), value = std::move(value)](http::Request& req) { req.header.Set(key, value); });
}

Request Query(std::string key, std::string value) {
  // Values already present under the same key stay: adding key=2 to "name=3" gives "key=2&name=3".
  return Request([key = std::move(key), value = std::move(value)](http::Request& req) {
    http::Values q = req.url.Query();
    q.Add(key, value);
    req.url.raw_query = q.Encode();
  });
}

}  // namespace vexo::interface_options
