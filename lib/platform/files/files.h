// File helpers with "<op> <path>: <reason>" error texts ("open /x: no such file or directory") and the
// whole-file write that every file holding state or a secret goes through.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>
#include <string_view>

#include "lib/platform/errors/error.h"

namespace vexo::files {

// The errno behind a system-call failure, carried as an Error payload.
struct SysError {
  int errnum = 0;
  std::string op;  // the failed operation ("open", "write", ...)
};

// "<op> <path>: <strerror>" with the errno attached.
errors::Error PathError(std::string_view op, std::string_view path, int errnum);
// True when the error (or its chain) is a missing file.
bool IsNotExist(const errors::Error& err);
// The operation of the first system-call failure in the chain ("" when none).
std::string FailedOp(const errors::Error& err);
// The errno text as the agent's messages word it: the C library's text with
// its first letter in lower case ("no such file or directory").
std::string ErrnoText(int errnum);

// Writes data to path whole: a temporary file in the same directory, created with
// `mode` (exact: the process umask is 0), written, fsynced, then renamed over path
// and the directory fsynced. On failure the old file is untouched.
errors::Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
errors::Result<std::string> ReadFile(const std::string& path);
// ReadFile of a file that may hold at most max bytes: a longer one is an error
// ("read <path>: file too large") and is never read whole into memory.
errors::Result<std::string> ReadFileUpTo(const std::string& path, size_t max);
// True for the name of a temporary file of WriteFileAtomic ("<name>.tmp<digits>")
// or of a key written beside its final name ("<name>.new<digits>").
bool IsLeftoverTemporary(std::string_view name);
// Removes the leftover temporary files (IsLeftoverTemporary) directly in dir, as a
// write interrupted between its write and its rename leaves them; returns the
// paths removed. Subfolders are searched `depth` levels down (symbolic links are
// never followed). A missing dir removes nothing.
std::vector<std::string> RemoveLeftoverTemporaries(const std::string& dir, int depth = 0);
bool Exists(const std::string& path);
// The shortest equivalent slash-separated path: "//", "." and ".." resolved ("" gives ".").
std::string CleanPath(std::string_view p);
// Makes path as a folder with every missing parent. Each folder it makes gets exactly
// `mode`, whatever the process umask; folders already there are kept as they are. A
// path that exists as a folder is no error; one that exists as something else fails
// with "mkdir <path>: not a directory", and a failed mkdir with "mkdir <path>: <reason>".
errors::Result<void> MkdirAll(const std::string& path, mode_t mode);

// The folder of a path as written: everything before its last slash, "/" for a
// path directly below the root, "." for a bare name. Nothing is cleaned.
std::string ParentDir(std::string_view path);

// The modes of a state file and of the folders made for it where nothing
// stricter is asked for (the process umask is 0, so these are the modes made).
inline constexpr mode_t kDefaultFileMode = 0666;
inline constexpr mode_t kDefaultDirMode = 0777;

// dir and name joined by one slash (none added when dir ends in one; name alone
// when dir is empty). Nothing is cleaned: CleanPath does that where it is wanted.
std::string JoinPath(std::string_view dir, std::string_view name);

// A path from outside (a request's path, a route variable, a peer's value) that
// has been checked for the bytes a C file call must never see: a NUL, which cuts
// the path short where the kernel reads it (so the call would reach another file
// than the one every check looked at), and the other control bytes 0x01-0x1F and
// 0x7F, which no file name of ours holds. Code that hands a path from outside to
// stat, realpath, open or opendir takes a CheckedPath, so the check cannot be
// left out and the text checked is the text used.
class CheckedPath {
 public:
  // The path, or "path holds control byte 0xNN at offset N" (the first one).
  static errors::Result<CheckedPath> From(std::string path);
  const std::string& str() const { return path_; }
  const char* c_str() const { return path_.c_str(); }

 private:
  explicit CheckedPath(std::string path) : path_(std::move(path)) {}
  std::string path_;
};
// The check of CheckedPath alone, for text that is only compared or routed.
errors::Result<void> CheckPathBytes(std::string_view path);

// An open file descriptor and its path, closed once; the close failure is
// returned as "close <path>: ...".
struct OpenFile {
  int fd = -1;
  std::string path;
  errors::Result<void> Close();
};

}  // namespace vexo::files
