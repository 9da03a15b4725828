/*
 * Lists log files, serves a single one and changes the log levels. A requested target is checked
 * by parseRequest, which yields a path below the root; OpenLogFile then resolves links, checks the
 * root again and opens the file. A writer that is also an http::FullWriter gets its answer in one
 * piece, held in memory and bounded by MaxTunnelAnswer, while any other writer gets the file
 * streamed. Both ways read through the descriptor checked at opening, not through the path again.
 */
#include "src/controller/log_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/httplib/network/json_decode.h"
#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "lib/platform/gojson/gojson.h"
#include "src/controller/static_file.h"
#include "src/logger/logger.h"

namespace vexo::controller {

namespace {

// Every path that reaches a file call here is built from the request's target, so
// the functions that make those calls take a files::CheckedPath: a NUL in the
// target would otherwise let the pattern and prefix checks see one path and
// stat/realpath/open another (the text cut at the NUL).

// Names of a directory in ascending order, each with whether it is a directory
// (links not followed), or the error.
using DirEntries = errors::Result<std::vector<std::pair<std::string, bool>>>;
// Reads the directory to its end and then sorts, since readdir gives no useful order. A name whose
// lstat fails, for example because the file was just removed, is kept and counts as not a
// directory.
DirEntries ListDir(const files::CheckedPath& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errors::Fail(files::PathError("open", dir.str(), errno));
  std::vector<std::pair<std::string, bool>> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // A name from the directory itself holds no NUL.
    bool isDir = ::lstat((dir.str() + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.emplace_back(std::move(name), isDir);
  }
  ::closedir(d);
  // Pairs compare by name first, in byte order, so "B.log" comes before "a.log".
  std::sort(out.begin(), out.end());
  return out;
}

// Case folding of one name for the lookup; ASCII letters only (log file names).
std::string Fold(std::string_view s) {
  // The ranges are compared by hand, so the result does not depend on the process locale, and
  // bytes outside A to Z stay as they are.
  std::string o(s);
  for (char& c : o) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return o;
}

// An opened log file: a regular file whose real path lies below the real log root.
struct OpenFile {
  // -1 means that no descriptor is owned. Otherwise this object owns it and closes it in the
  // destructor.
  int fd = -1;
  int64_t size = 0;
  std::time_t mtime = 0;
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  // The source gives up its descriptor; without the reset both objects would close the same
  // number, which by then may belong to another file.
  OpenFile(OpenFile&& o) noexcept : fd(o.fd), size(o.size), mtime(o.mtime) { o.fd = -1; }
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

errors::Result<std::string> RealPath(const files::CheckedPath& p) {
  // realpath requires a buffer of at least PATH_MAX bytes when the caller supplies one.
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return errors::Fail(files::PathError("realpath", p.str(), errno));
  return std::string(buf);
}

// The real path of path (links resolved) when it lies below the real log root;
// what names the path in the refusal ("log file", "log directory").
errors::Result<std::string> RealPathBelowRoot(const std::string& root, const std::string& path,
                                              std::string_view what) {
  auto checkedRoot = files::CheckedPath::From(root);
  if (!checkedRoot) return errors::Fail(checkedRoot.error());
  auto checked = files::CheckedPath::From(path);
  if (!checked) return errors::Fail(checked.error());
  // The root is resolved as well, because it may itself be reached through a link; comparing a
  // real path with an unresolved root would refuse every file.
  auto realRoot = RealPath(*checkedRoot);
  if (!realRoot) return errors::Fail(realRoot.error());
  auto real = RealPath(*checked);
  if (!real) return errors::Fail(real.error());
  // The added slash makes the match end at a whole path component: with the root /data/log,
  // /data/log/a passes but /data/logs2/a does not.
  if (real->rfind(*realRoot + "/", 0) != 0) {
    return errors::Fail(Errorf("%s %s resolves outside the log root", std::string(what), path));
  }
  return real;
}

// The entries of one folder's "logs" (dir), listed through its real path, so that
// a folder or a "logs" that links out of the root is refused as a file is; an
// empty optional when the folder holds no "logs".
errors::Result<std::optional<std::vector<std::pair<std::string, bool>>>> ListLogDir(const std::string& root,
                                                                                   const std::string& dir) {
  auto checked = files::CheckedPath::From(dir);
  if (!checked) return errors::Fail(checked.error());
  struct stat st {};
  // lstat and not stat, so that a "logs" link with a missing target counts as present and is
  // reported as an error by the next step. A failure of lstat itself counts as no "logs".
  if (::lstat(checked->c_str(), &st) != 0) return std::nullopt;
  auto real = RealPathBelowRoot(root, dir, "log directory");
  if (!real) return errors::Fail(real.error());
  auto realDir = files::CheckedPath::From(*real);
  if (!realDir) return errors::Fail(realDir.error());
  // Lists the resolved path and not dir, so what is read is the directory that was just checked
  // against the root.
  auto entries = ListDir(*realDir);
  if (!entries) return errors::Fail(entries.error());
  return std::move(*entries);
}

// Returns an open descriptor with the size and time taken from it. The file is closed on each
// error path after the open by the destructor of OpenFile.
errors::Result<OpenFile> OpenLogFile(const std::string& root, const std::string& path) {
  auto real = RealPathBelowRoot(root, path, "log file");
  if (!real) return errors::Fail(real.error());
  // Non-blocking, so that opening a FIFO cannot hang; the type is then checked on
  // the descriptor itself, which no later rename can change.
  OpenFile f;
  // The resolved path ends in no link, so O_NOFOLLOW makes the open fail if a link has since taken
  // the file's place. O_CLOEXEC keeps the descriptor out of programs started later.
  f.fd = ::open(real->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (f.fd < 0) return errors::Fail(files::PathError("open", *real, errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return errors::Fail(files::PathError("stat", *real, errno));
  if (!S_ISREG(st.st_mode)) return errors::Fail(Errorf("log file %s is not a regular file", path));
  // The size is that of this moment; a log still being written can grow before it is read.
  f.size = st.st_size;
  f.mtime = st.st_mtime;
  return f;
}

// The whole file, at most limit bytes (more is an error).
errors::Result<std::string> ReadAllLimited(const OpenFile& f, uint64_t limit) {
  // Refuses a file known to be too large before any of it is read into memory.
  if (static_cast<uint64_t>(f.size) > limit) {
    return errors::Fail(Errorf("log file of %d bytes exceeds the tunnel answer limit of %d bytes", f.size, limit));
  }
  std::string out;
  std::string buf(kFileChunk, '\0');
  int64_t off = 0;
  for (;;) {
    // pread takes its own offset, so reading starts at the beginning whatever the descriptor's
    // position is.
    ssize_t n = ::pread(f.fd, buf.data(), buf.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(files::PathError("read", "log file", errno));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
    off += n;
    // Checked again while reading because the file may have grown since fstat: with a limit of 100
    // bytes, a file of 90 at opening and 120 when read is refused here. At most one chunk more
    // than the limit is held.
    if (out.size() > limit) {
      return errors::Fail(Errorf("log file exceeds the tunnel answer limit of %d bytes", limit));
    }
  }
  return out;
}

// gzip at the default level, into memory.
errors::Result<std::string> GzipAll(std::string_view in) {
  z_stream z{};
  // Window bits of 15 plus 16 make zlib write a gzip header and trailer instead of its own zlib
  // format.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return errors::Fail(errors::Error::New("gzip: cannot initialise compressor"));
  }
  std::string out;
  // deflateBound gives the largest output for this input and these settings, so one deflate call
  // with Z_FINISH has room to complete.
  out.resize(deflateBound(&z, in.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // Must be taken before the buffer is resized below, as it is the buffer size less the space
  // deflate left unused.
  const size_t produced = out.size() - z.avail_out;
  deflateEnd(&z);
  // Any result other than Z_STREAM_END means the gzip trailer was not written, and the partial
  // output is dropped.
  if (rc != Z_STREAM_END) return errors::Fail(errors::Error::New("gzip: compression did not finish"));
  out.resize(produced);
  return out;
}

// A file name fit for a quoted header parameter: quotes and backslashes escaped,
// control characters refused.
errors::Result<std::string> QuoteFileName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // A line break in the name would otherwise end the header line it is placed in. The cast to
    // unsigned keeps bytes from 0x80 up from comparing as negative and being refused.
    if (u < 0x20 || u == 0x7f) return errors::Fail(errors::Error::New("file name holds control characters"));
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Adds context to a failed write. The status has been handed to the writer by then, so callers
// only log the error and send no second answer.
errors::Result<void> Send(http::FullWriter& w, int status, std::string_view body) {
  auto r = w.FullWrite(status, body);
  if (!r) return errors::Fail(Errorf("failed to write log file over websocket: %w", r.error()));
  return errors::Ok();
}

// Sends a file that is not stored as gzip, packed if the client accepts it. Headers are set only
// after reading and packing have succeeded, so a 500 does not carry the headers meant for the
// file.
errors::Result<void> servePlainFile(http::ResponseWriter& w, http::FullWriter& full, const OpenFile& f,
                                    bool acceptsGzip, uint64_t limit) {
  // The limit applies to the size before packing: a file above it is refused even if its gzip form
  // would fit.
  auto data = ReadAllLimited(f, limit);
  if (acceptsGzip) {
    if (!data) {
      (void)full.FullWrite(500, "");
      return errors::Fail(Errorf("failed to compress log file: %w", data.error()));
    }
    auto packed = GzipAll(*data);
    if (!packed) {
      (void)full.FullWrite(500, "");
      return errors::Fail(Errorf("failed to close gzip writer: %w", packed.error()));
    }
    w.Headers().Set("Content-Encoding", "gzip");
    w.Headers().Set("Content-Type", "application/octet-stream");
    return Send(full, 200, *packed);
  }
  if (!data) {
    (void)full.FullWrite(500, "");
    return errors::Fail(Errorf("failed to read log file: %w", data.error()));
  }
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  return Send(full, 200, *data);
}

// Sends the stored gzip bytes unchanged in both cases; only the headers differ. For a client that
// asked for plain text, gzip is declared as the transfer's encoding, so the client unpacks it.
// Otherwise the gzip file itself is the content, offered as an attachment.
errors::Result<void> serveGzipFile(http::ResponseWriter& w, http::FullWriter& full, const OpenFile& f,
                                   const std::string& path, bool askedPlainText, uint64_t limit) {
  auto data = ReadAllLimited(f, limit);
  if (!data) {
    (void)full.FullWrite(500, "");
    return errors::Fail(Errorf("failed to read log file: %w", data.error()));
  }
  http::Header& h = w.Headers();
  if (askedPlainText) {
    h.Set("Content-Type", "application/octet-stream");
    h.Set("Content-Encoding", "gzip");
  } else {
    // Quoting comes before the headers are set, since a name it refuses must still be answered
    // with a plain 500.
    auto quoted = QuoteFileName(path);
    if (!quoted) {
      (void)full.FullWrite(500, "");
      return errors::Fail(quoted.error());
    }
    // The answer depends on the Accept header, so a cache must not give this form to a client
    // asking for plain text.
    h.Set("Vary", "Accept");
    h.Set("Content-Disposition", "attachment; filename=" + *quoted);
    h.Set("Content-Type", "application/gzip");
    // With an encoding declared, the client would unpack the attachment and save something other
    // than the .gz file.
    h.Del("Content-Encoding");
  }
  return Send(full, 200, *data);
}

void serveWSS(http::ResponseWriter& w, http::FullWriter& full, const http::Request& req, const std::string& root,
              const std::string& path, uint64_t limit) {
  // Any reason for not opening the file gives the same empty 404; the cause goes only to the log.
  auto f = OpenLogFile(root, path);
  if (!f) {
    (void)full.FullWrite(404, "");
    logger::Error("failed to open log file", {logger::String("path", path), logger::Err(f.error())});
    return;
  }
  const bool gz = isGzipFile(path);
  const bool acceptPlain = req.header.Get("Accept") == "text/plain";
  const bool acceptGzip = req.header.Get("Accept-Encoding").find("gzip") != std::string::npos;
  auto r = gz ? serveGzipFile(w, full, *f, path, acceptPlain, limit) : servePlainFile(w, full, *f, acceptGzip, limit);
  if (!r) {
    logger::Error("failed to serve log file over websocket", {logger::String("path", path), logger::Err(r.error())});
  }
}

// Streams the file through a gzip compressor, flushing after every chunk read.
errors::Result<void> serveGzip(http::ResponseWriter& w, const OpenFile& f, const std::string& path) {
  w.Headers().Set("Content-Encoding", "gzip");
  w.Headers().Set("Content-Type", "application/octet-stream");
  // The packed length is not known before the end, and the length of the stored file would be
  // wrong for this body.
  w.Headers().Del("Content-Length");
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    w.WriteHeader(500);
    return errors::Fail(Errorf("failed to copy log file %s: %w", path, errors::Error::New("gzip initialisation")));
  }
  std::string in(kFileChunk, '\0');
  std::string out(kFileChunk + 1024, '\0');
  // Set once output has gone to the writer. From then on a status can no longer be sent, so a
  // later read error only ends the body early.
  bool started = false;
  // Hands the pending input to deflate and writes what comes out. A completely filled output
  // buffer means more may be waiting, so it repeats until some space is left over; stopping sooner
  // would lose data.
  auto pump = [&](int flush) -> bool {
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      const size_t n = out.size() - z.avail_out;
      if (n > 0) {
        started = true;
        if (!w.Write(std::string_view(out.data(), n))) return false;
      }
    } while (z.avail_out == 0);
    return true;
  };
  int64_t off = 0;
  errors::Result<void> result = errors::Ok();
  for (;;) {
    ssize_t n = ::pread(f.fd, in.data(), in.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (!started) w.WriteHeader(500);
      result = errors::Fail(Errorf("failed to copy log file %s: %w", path, files::PathError("read", path, errno)));
      break;
    }
    if (n > 0) {
      off += n;
      z.next_in = reinterpret_cast<Bytef*>(in.data());
      z.avail_in = static_cast<uInt>(n);
      // The sync flush pushes out everything read so far, so the client can unpack each chunk as
      // it arrives, at some cost in compression.
      if (!pump(Z_SYNC_FLUSH)) {
        if (!started) w.WriteHeader(500);
        result = errors::Fail(Errorf("failed to flush gzip writer for %s: %w", path,
                                     errors::Error::New("write failed")));
        break;
      }
    }
    // A short read marks the end of a regular file. A file of exactly two chunks gives two full
    // reads and then one of 0 bytes, which also arrives here, as does an empty file at once.
    if (static_cast<size_t>(n) < in.size()) {
      z.avail_in = 0;
      // Writes the remaining data and the gzip trailer, without which the client would see a
      // truncated stream.
      if (!pump(Z_FINISH)) {
        result = errors::Fail(Errorf("failed to copy log file %s: %w", path, errors::Error::New("write failed")));
      }
      break;
    }
  }
  // Every way out of the loop is a break, so the compressor's memory is released here on success
  // and on failure.
  deflateEnd(&z);
  return result;
}

// The answer of the static file serving to a file it cannot open, by the cause:
// missing 404 "404 page not found", not readable 403 "403 Forbidden", any other
// system failure 500. A file refused for lying outside the root or not being a
// regular file is answered as an escaping target: 404 with an empty body.
void AnswerOpenFailure(http::ResponseWriter& w, const errors::Error& err) {
  const files::SysError* sys = err.As<files::SysError>();
  // The refusals for a path outside the root or for a file of another type are plain messages
  // without a system error number, which is how they are told apart here.
  if (sys == nullptr) {
    w.WriteHeader(404);
  } else if (sys->errnum == ENOENT || sys->errnum == ENOTDIR) {
    http::Error(w, "404 page not found", 404);
  } else if (sys->errnum == EACCES || sys->errnum == EPERM) {
    http::Error(w, "403 Forbidden", 403);
  } else {
    http::Error(w, "500 Internal Server Error", 500);
  }
}

void serveStreaming(http::ResponseWriter& w, const http::Request& req, const std::string& root,
                    const std::string& path) {
  // A stored .gz file is not packed a second time; it goes out as it is through ServeOpenFile.
  const bool compressed =
      !isGzipFile(path) && req.header.Get("Accept-Encoding").find("gzip") != std::string::npos;
  auto f = OpenLogFile(root, path);
  if (!f) {
    errors::Error err = f.error();
    // When gzip was to be sent, every cause of failure becomes an empty 404; only the uncompressed
    // way distinguishes the causes.
    if (compressed) {
      w.WriteHeader(404);
      err = Errorf("failed to open log file: %w", f.error());
    } else {
      AnswerOpenFailure(w, f.error());
    }
    logger::Error("failed to serve log file", {logger::String("path", path), logger::Err(err)});
    return;
  }
  if (compressed) {
    if (auto r = serveGzip(w, *f, path); !r) {
      logger::Error("failed to serve log file", {logger::String("path", path), logger::Err(r.error())});
    }
    return;
  }
  const std::string name = path.substr(path.rfind('/') + 1);
  // The descriptor stays owned by f, which closes it when this function returns, so it must not be
  // used beyond this call.
  ServeOpenFile(w, req, f->fd, name, f->size, f->mtime);
}

// Accepts exactly three parts with "logs" in the middle. "app/logs/a.log" passes; "/logs/a.log"
// has an empty first part, "app/logs/old/a.log" has one part too many, and "app/logs/" names no
// file.
bool MatchesTargetPattern(std::string_view t) {
  // "^[^/]+/logs/[^/]+$"
  size_t a = t.find('/');
  if (a == std::string_view::npos || a == 0) return false;
  std::string_view rest = t.substr(a + 1);
  if (rest.substr(0, 5) != "logs/") return false;
  std::string_view name = rest.substr(5);
  return !name.empty() && name.find('/') == std::string_view::npos;
}

}  // namespace

// Judges by the last three characters in either case, so "a.log.GZ" counts; the content is not
// looked at.
bool isGzipFile(std::string_view path) {
  if (path.size() < 3) return false;
  return Fold(path.substr(path.size() - 3)) == ".gz";
}

// Returns the first entry in sorted order whose folded name equals the wanted one, so of "App.log"
// and "aPP.log" the former wins. Only the file name is matched this way; the directory part must
// be exact.
errors::Result<std::string> findFileCaseInsensitive(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  // Without a slash, npos + 1 wraps to 0 and the whole path is taken as the name.
  const std::string want = Fold(path.substr(slash + 1));
  auto checkedDir = files::CheckedPath::From(dir);
  if (!checkedDir) return errors::Fail(checkedDir.error());
  auto entries = ListDir(*checkedDir);
  if (!entries) return errors::Fail(entries.error());
  for (const auto& [name, isDir] : *entries) {
    if (isDir) continue;
    if (Fold(name) == want) return dir + "/" + name;
  }
  return errors::Fail(Errorf("file not found: %s", path));
}

// Returns the target as requested and the path to open. The root must already be in the form
// CleanPath produces, because the cleaned path is compared with it as text.
errors::Result<std::pair<std::string, std::string>> parseRequest(const http::Request& req, const std::string& root) {
  const std::string target = req.PathValue("target");
  if (target.empty()) return errors::Fail(errors::Error::New("target parameter is required"));
  if (!MatchesTargetPattern(target)) return errors::Fail(Errorf("invalid log path structure: %s", target));
  const std::string cleaned = files::CleanPath(root + "/" + target);
  // The pattern allows ".." as a part: "../logs/a.log" matches it, but cleaning leads out of the
  // root, and this comparison refuses it.
  if (cleaned.rfind(root + "/", 0) != 0) return errors::Fail(Errorf("invalid log path prefix: %s", cleaned));
  auto checked = files::CheckedPath::From(cleaned);
  if (!checked) return errors::Fail(Errorf("invalid log path: %w", checked.error()));
  struct stat st {};
  // An existing file with the exact name wins; the lookup that ignores case runs only when there
  // is none. stat follows links here, so where a link leads is judged later, in OpenLogFile.
  if (::stat(checked->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return std::make_pair(target, cleaned);
  auto found = findFileCaseInsensitive(cleaned);
  if (!found) return errors::Fail(Errorf("file not found: %s", cleaned));
  return std::make_pair(target, *found);
}

// Collects "folder/logs/name" strings, the same form that parseRequest accepts as a target.
// Folders and names come sorted from ListDir, so the order is stable between calls.
void getLogs(http::ResponseWriter& w, http::Request&, const LogFileOptions& opts) {
  auto root = files::CheckedPath::From(opts.Root);
  DirEntries folders = root ? ListDir(*root) : errors::Fail(root.error());
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  if (folders) {
    for (const auto& [folder, _] : *folders) {
      const std::string dir = opts.Root + "/" + folder + "/logs";
      auto entries = ListLogDir(opts.Root, dir);
      // A plain file lying in the root ends up here too, since nothing can exist below it.
      if (entries && !entries->has_value()) continue;  // no "logs" entry in this folder
      if (!entries) {
        logger::Error("failed to read log directory", {logger::String("dir", dir), logger::Err(entries.error())});
        // One unreadable folder is logged and left out; the others are still listed.
        continue;
      }
      for (const auto& [name, isDir] : **entries) {
        // Links are listed as files without a look at their targets, so opening a listed name can
        // still be refused.
        if (!isDir) files.push_back(folder + "/logs/" + name);
      }
    }
  } else if (!files::IsNotExist(folders.error())) {
    // A missing root simply holds no log files.
    logger::Error("failed to glob log directories", {logger::Err(folders.error())});
    if (auto* full = dynamic_cast<http::FullWriter*>(&w)) {
      (void)full->FullWrite(500, "");
    } else {
      w.WriteHeader(500);
    }
    return;
  }
  nlohmann::ordered_json body;
  // files was created as an array, so with no logs found the answer holds [] and not null.
  body["files"] = std::move(files);
  const std::string text = gojson::Marshal(body);
  errors::Result<size_t> r = errors::Result<size_t>(0);
  if (auto* full = dynamic_cast<http::FullWriter*>(&w)) {
    r = full->FullWrite(200, text);
  } else {
    w.WriteHeader(200);
    r = w.Write(text);
  }
  if (!r) logger::Error("failed to write log file response", {logger::Err(r.error())});
}

void getLogFile(http::ResponseWriter& w, http::Request& req, const LogFileOptions& opts) {
  // The writer's type decides the whole way of answering: null here means a writer that can be
  // streamed to.
  auto* full = dynamic_cast<http::FullWriter*>(&w);
  auto parsed = parseRequest(req, opts.Root);
  if (!parsed) {
    if (full != nullptr) {
      (void)full->FullWrite(404, "");
    } else {
      w.WriteHeader(404);
    }
    return;
  }
  if (full != nullptr) {
    serveWSS(w, *full, req, opts.Root, parsed->second, opts.MaxTunnelAnswer);
  } else {
    serveStreaming(w, req, opts.Root, parsed->second);
  }
}

// Takes a JSON object with the optional strings "console" and "file". Both values are checked
// before either is applied, so a valid console level sent with an unknown file level gives a 400
// and changes nothing.
void changeLogLevel(http::ResponseWriter& w, http::Request& req) {
  std::string console, file;
  auto value = network::DecodeJSON<nlohmann::json>(req.body);
  bool ok = static_cast<bool>(value);
  // A body of null passes as an object without fields and is then refused below for naming no
  // level.
  if (ok && !value->is_null()) {
    if (!value->is_object()) {
      ok = false;
    } else {
      for (const auto& [key, field] : {std::pair{"console", &console}, std::pair{"file", &file}}) {
        auto it = value->find(key);
        // A missing or null field leaves its string empty, which from here on means "not given";
        // an empty string in the request is treated the same way.
        if (it == value->end() || it->is_null()) continue;
        if (!it->is_string()) {
          ok = false;
          break;
        }
        *field = it->get<std::string>();
      }
    }
  }
  if (!ok) {
    http::Error(w, "Invalid request body", 400);
    return;
  }
  if (console.empty() && file.empty()) {
    http::Error(w, "At least one of consoleLevel or fileLevel must be provided", 400);
    return;
  }
  if (!console.empty() && !logger::ParseLevel(console)) {
    http::Error(w, "Invalid console log level", 400);
    return;
  }
  if (!file.empty() && !logger::ParseLevel(file)) {
    http::Error(w, "Invalid file log level", 400);
    return;
  }
  if (!console.empty()) {
    (void)logger::SetConsoleLevel(console);
    logger::Info("console log level changed", {logger::String("level", console)});
  }
  if (!file.empty()) {
    (void)logger::SetFileLevel(file);
    logger::Info("file log level changed", {logger::String("level", file)});
  }
  w.WriteHeader(200);
}

// The handler keeps its own copy of the options, so the caller's object need not outlive it.
http::Handler LogsHandler(LogFileOptions opts) {
  return [opts = std::move(opts)](http::ResponseWriter& w, http::Request& req) { getLogs(w, req, opts); };
}
http::Handler LogFileHandler(LogFileOptions opts) {
  return [opts = std::move(opts)](http::ResponseWriter& w, http::Request& req) { getLogFile(w, req, opts); };
}
http::Handler LogLevelHandler() { return changeLogLevel; }

}  // namespace vexo::controller
