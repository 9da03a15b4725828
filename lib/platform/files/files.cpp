/*
 * Wraps POSIX file calls so that a reported failure is an Error with readable text and, as
 * payload, the errno and the operation. IsNotExist and FailedOp read that payload back through any
 * wrapping, so callers need not parse text. Files are written under a temporary name and renamed
 * into place; the cleanup later recognises names left by an interrupted write from their shape.
 * CleanPath, JoinPath and ParentDir work on text alone and never look at the disk.
 */
#include "lib/platform/files/files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "lib/platform/strings/strings.h"

namespace vexo::files {

std::string ErrnoText(int errnum) {
  // The texts start in lower case ("no such file or directory"): glibc's strerror
  // differs only in its first letter.
  std::string s = std::strerror(errnum);
  // A text that starts with two capitals is taken for an abbreviation and kept as it is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

errors::Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return errors::Error::WithPayload(std::move(text), SysError{errnum, std::string(op)});
}

std::string FailedOp(const errors::Error& err) {
  const SysError* e = err.As<SysError>();
  return e ? e->op : std::string();
}

bool IsNotExist(const errors::Error& err) {
  const SysError* e = err.As<SysError>();
  return e && e->errnum == ENOENT;
}

errors::Result<void> CheckPathBytes(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    // Unsigned, because bytes from 0x80 up (UTF-8 names) would be negative in a signed char and
    // pass for control bytes.
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7f) {
      std::string text = "path holds control byte 0x";
      text.append(strings::Hex(path.substr(i, 1))).append(" at offset ").append(std::to_string(i));
      return errors::Fail(errors::Error::New(std::move(text)));
    }
  }
  return errors::Ok();
}

errors::Result<CheckedPath> CheckedPath::From(std::string path) {
  if (auto ok = CheckPathBytes(path); !ok) return errors::Fail(ok.error());
  return CheckedPath(std::move(path));
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link exists. Any failure, a denied folder
  // included, reads as not existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string ParentDir(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // "/a" gives "/", "a/b" gives "a", and "a/b/" gives "a/b".
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

errors::Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = ParentDir(path);
  // One generator per thread, so drawing a number needs no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = path + ".tmp" + std::to_string(rng() % 1000000000ULL);
    // O_EXCL makes open fail if the name is taken, even by a symbolic link, so an existing file is
    // never written to. Only that failure is retried with a new number.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) return errors::Fail(PathError("open", tmp, errno));
  }
  if (fd < 0) return errors::Fail(PathError("open", tmp, EEXIST));
  // The errno comes in as an argument, read before close and unlink can overwrite it.
  auto fail = [&](const char* op, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return errors::Fail(PathError(op, tmp, e));
  };
  // The mode at creation is masked by the umask; make it exact either way.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    // write may take fewer bytes than offered, so the loop continues from where it stopped.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename does, or a crash could leave the final name on
  // an incomplete file.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // Does not use fail, which would close the descriptor a second time; by then its number may
  // belong to another thread's file.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errors::Fail(PathError("close", tmp, e));
  }
  // Both names are in one folder, so the rename replaces the old file in a single step and readers
  // see either the old content or the new.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errors::Fail(PathError("rename", path, e));
  }
  // Makes the rename itself durable. Failures are not reported, since the new file is already in
  // place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

errors::Result<std::string> ReadFile(const std::string& path) {
  return ReadFileUpTo(path, std::numeric_limits<size_t>::max());
}

errors::Result<std::string> ReadFileUpTo(const std::string& path, size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(PathError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return errors::Fail(PathError("read", path, e));
    }
    if (n == 0) break;
    // Checked before appending, so the result never grows past max. With max 10, a file of 10
    // bytes is read and one of 11 fails with EFBIG.
    if (out.size() + static_cast<size_t>(n) > max) {
      ::close(fd);
      return errors::Fail(PathError("read", path, EFBIG));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool IsLeftoverTemporary(std::string_view name) {
  for (std::string_view mark : {".tmp", ".new"}) {
    // The last mark counts: "a.json.tmp42" leaves "42" and matches, "a.tmp.json" leaves ".json"
    // and does not. A mark at position 0 has no file name before it and is skipped.
    size_t at = name.rfind(mark);
    if (at == std::string_view::npos || at == 0) continue;
    std::string_view digits = name.substr(at + mark.size());
    if (digits.empty() || digits.size() > 20) continue;
    bool all = true;
    for (char c : digits) all = all && c >= '0' && c <= '9';
    if (all) return true;
  }
  return false;
}

std::vector<std::string> RemoveLeftoverTemporaries(const std::string& dir, int depth) {
  std::vector<std::string> removed;
  // Subfolders are visited only after this folder is closed, so the recursion holds one directory
  // stream open at a time.
  std::vector<std::string> below;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return removed;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = JoinPath(dir, name);
    struct stat st {};
    // Because of lstat, a symbolic link is neither a folder nor a regular file here, so it is
    // neither entered nor removed.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth > 0) below.push_back(std::move(path));
      continue;
    }
    if (!S_ISREG(st.st_mode) || !IsLeftoverTemporary(name)) continue;
    if (::unlink(path.c_str()) == 0) removed.push_back(std::move(path));
  }
  ::closedir(d);
  for (const auto& sub : below) {
    auto more = RemoveLeftoverTemporaries(sub, depth - 1);
    removed.insert(removed.end(), more.begin(), more.end());
  }
  return removed;
}

// Keeps a stack of segments and lets ".." pop one: "/a/./b/../c" becomes "/a/c", and "a/.."
// becomes ".".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // With nothing left to pop, a relative path keeps its "..", so "../../x" stays as it is,
      // while a rooted one drops it: "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

errors::Result<void> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Trailing slashes are skipped first, so the parent of "/a/b/" is "/a" and not "/a/b". The
  // recursion ends at an existing folder, a bare name or a path directly below the root.
  auto slash = path.find_last_not_of('/');
  if (slash != std::string::npos) {
    auto parent_end = path.rfind('/', slash);
    if (parent_end != std::string::npos && parent_end > 0) {
      auto r = MkdirAll(path.substr(0, parent_end), mode);
      if (!r) return r;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Another process may have made the folder since the stat above; that counts as success, and
    // its mode is left alone.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errors::Fail(PathError("mkdir", path, e));
  }
  ::chmod(path.c_str(), mode);
  return {};
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

errors::Result<void> OpenFile::Close() {
  if (fd < 0) return errors::Ok();
  const int rc = ::close(fd);
  // Cleared even when close fails, so a second call does nothing and cannot close a number that
  // has been reused.
  fd = -1;
  if (rc != 0) return errors::Fail(PathError("close", path, errno));
  return errors::Ok();
}

}  // namespace vexo::files
