/*
 * Sets the modes of the flash tree in one walk. FlashPermissionsFor builds the record of root and
 * private files; AdjustFlashPermissions cleans those paths, derives which directories become
 * private and runs a Walker over the resolved root. Paths are matched as text, so every path
 * compared has to be cleaned first. System calls inside the tree go through the descriptor of the
 * open parent directory, and the first error ends the walk.
 */
#include "src/storage/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"

namespace vexo::storage {

namespace {

constexpr const char* kPrefix = "[storage.AdjustFlashPermissions] ";

// Gives the cleaned parent of a path. The slash is kept in the cut so that "/a" yields "/" and not
// an empty string.
std::string DirOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return CleanPath(p.substr(0, slash + 1));
}

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  // A copy would close the same descriptor twice, possibly hitting an unrelated file that had
  // reused the number.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One walk over one tree. All the paths it is given must already be cleaned and start from the
// same root spelling, because children are built by joining names onto root_ and looked up by
// exact text.
class Walker {
 public:
  Walker(std::string root, std::map<std::string, mode_t> privateFiles, std::set<std::string> privateDirs,
         std::string passphrase)
      : root_(std::move(root)),
        privateFiles_(std::move(privateFiles)),
        privateDirs_(std::move(privateDirs)),
        secrets_(files::JoinPath(root_, std::string(SecretsFolder))),
        passphrase_(std::move(passphrase)) {}

  errors::Result<void> Run() {
    struct stat st{};
    // lstat reports on the link itself, so a linked root can be told from a real directory.
    if (::lstat(root_.c_str(), &st) != 0) return errors::Fail(AccessError(root_, files::PathError("lstat", root_, errno)));
    if (S_ISLNK(st.st_mode)) return {};  // a linked root is left alone, as every link is
    if (!S_ISDIR(st.st_mode)) {
      // A root that is not a directory is treated as a single file; AT_FDCWD makes its path
      // resolve as usual.
      return ChangeFile(AT_FDCWD, root_, root_);
    }
    if (auto r = Chmod(AT_FDCWD, root_, root_, DirMode(root_)); !r) return r;
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Replaced by a link since the lstat: leave it.
      if (errno == ELOOP) return {};
      return errors::Fail(AccessError(root_, files::PathError("open", root_, errno)));
    }
    Fd dir(fd);
    return VisitDir(dir.fd, root_);
  }

 private:
  static errors::Error AccessError(const std::string& path, const errors::Error& cause) {
    return Errorf("%serror accessing the file %v : %w", kPrefix, path, cause);
  }

  errors::Result<void> Chmod(int dirfd, const std::string& name, const std::string& path, mode_t mode) {
    // Never follows a link: a link that took the entry's place in the meantime
    // is left unchanged.
    if (::fchmodat(dirfd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
      // The call reports this when it cannot set a mode without following links. That counts as
      // success and the entry keeps its mode.
      if (errno == EOPNOTSUPP) return {};
      return errors::Fail(Errorf("%serror changing permissions of the file %v : %w", kPrefix, path,
                    files::PathError("chmod", path, errno)));
    }
    return {};
  }

  errors::Result<void> ChangeFile(int dirfd, const std::string& name, const std::string& path) {
    if (path == passphrase_) return {};
    // Files without a listed mode become readable and writable for everyone.
    auto it = privateFiles_.find(path);
    return Chmod(dirfd, name, path, it != privateFiles_.end() ? it->second : 0666);
  }

  mode_t DirMode(const std::string& path) const { return privateDirs_.count(path) ? 0700 : 0777; }

  // Reads and visits the entries of dirfd, the directory at path (already
  // changed, and opened without following links).
  errors::Result<void> VisitDir(int dirfd, const std::string& path) {
    // The names are collected and the stream closed before any child is visited, so each level of
    // the recursion holds one descriptor instead of two.
    std::vector<std::string> names;
    {
      // closedir also closes the descriptor given to fdopendir, while dirfd is still needed for
      // the entries below, so the stream gets a duplicate. The two share one read position, hence
      // the rewind.
      int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
      if (dup < 0) return errors::Fail(AccessError(path, files::PathError("open", path, errno)));
      DIR* d = ::fdopendir(dup);
      if (d == nullptr) {
        int e = errno;
        ::close(dup);
        return errors::Fail(AccessError(path, files::PathError("open", path, e)));
      }
      ::rewinddir(d);
      // readdir returns null both at the end and on error; only errno tells them apart. It is
      // cleared again after each entry because the string work in between may set it.
      errno = 0;
      while (dirent* ent = ::readdir(d)) {
        std::string n = ent->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
        errno = 0;
      }
      // Saved at once, since closedir may overwrite it.
      int e = errno;
      ::closedir(d);
      if (e != 0) return errors::Fail(AccessError(path, files::PathError("readdirent", path, e)));
    }
    std::sort(names.begin(), names.end());

    for (const auto& name : names) {
      const std::string child = files::JoinPath(path, name);
      struct stat st{};
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errors::Fail(Errorf("%serror reading file info of the file %v : %w", kPrefix, child,
                      files::PathError("lstat", child, errno)));
      }
      if (S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        // Tested before the chmod, so the folder keeps its own mode as well as its contents. Its
        // parent is still changed like any other directory.
        if (child == secrets_) continue;
        // The mode first, so that a directory closed to its owner can be read.
        if (auto r = Chmod(dirfd, name, child, DirMode(child)); !r) return r;
        int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          if (errno == ELOOP) continue;  // became a link: left alone
          return errors::Fail(AccessError(child, files::PathError("open", child, errno)));
        }
        Fd sub(fd);
        if (auto r = VisitDir(sub.fd, child); !r) return r;
        continue;
      }
      // Whatever is neither a link nor a directory is handled as a file.
      if (auto r = ChangeFile(dirfd, name, child); !r) return r;
    }
    return {};
  }

  // Must stay declared before secrets_, whose initialiser reads it: members are initialised in
  // declaration order.
  const std::string root_;
  const std::map<std::string, mode_t> privateFiles_;
  const std::set<std::string> privateDirs_;
  const std::string secrets_;
  // Empty when no file is exempt, as no visited path is empty.
  const std::string passphrase_;
};

std::string DefaultPassphrasePath() {
  char buf[4096];
  // If the working directory cannot be read, the path is empty and no passphrase file is exempted.
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return CleanPath(files::JoinPath(buf, std::string(PassphraseFile)));
}

}  // namespace

std::string CleanPath(std::string_view p) { return files::CleanPath(p); }

std::string resolveRoot(std::string_view root) {
  // Checked before cleaning, which would turn an empty root into ".".
  if (root.empty()) return std::string(DefaultFlashRoot);
  return CleanPath(root);
}

bool IsFlashRoot(std::string_view path, std::string_view root) { return CleanPath(path) == resolveRoot(root); }

FlashPermissions LegacyFlashPermissions() {
  FlashPermissions p;
  p.PrivateFiles[std::string(DefaultFlashRoot) + "/registration/pk.pem"] = 0640;
  return p;
}

FlashPermissions FlashPermissionsFor(bool enableHTTPSSupport, const std::string& flashLocation,
                                     const std::string& privateKeyFilename, const std::string& publicTLSKeyPath) {
  // Without HTTPS support Root stays empty and the walk covers the default root. The entries added
  // below then take effect only if they lie under that root.
  FlashPermissions p = enableHTTPSSupport ? FlashPermissions{flashLocation, {}} : LegacyFlashPermissions();
  if (!flashLocation.empty()) p.PrivateFiles[files::JoinPath(files::JoinPath(flashLocation, "registration"), privateKeyFilename)] = 0640;
  // Assigned last, so if the same path is already listed, 0600 replaces the earlier mode.
  if (!publicTLSKeyPath.empty()) p.PrivateFiles[publicTLSKeyPath] = 0600;
  return p;
}

errors::Result<void> AdjustFlashPermissions(const std::string& root, const std::map<std::string, mode_t>& privateFiles) {
  return AdjustFlashPermissionsWith(root, privateFiles, DefaultPassphrasePath());
}

errors::Result<void> AdjustFlashPermissionsWith(const std::string& root,
                                                const std::map<std::string, mode_t>& privateFiles,
                                                const std::string& passphraseFile) {
  const std::string resolved = resolveRoot(root);
  std::map<std::string, mode_t> cleaned;
  // If two spellings clean to the same path, the one later in the map's order decides the mode.
  for (const auto& [path, mode] : privateFiles) cleaned[CleanPath(path)] = mode;
  std::set<std::string> privateDirs;
  // The trailing slash keeps a sibling such as "/data/flash2" from counting as below
  // "/data/flash". For "/" nothing is appended, because "//" would match no cleaned path.
  const std::string below = resolved == "/" ? "/" : resolved + "/";
  for (const auto& [path, mode] : cleaned) {
    // Only a file closed to group and others makes its directory private: 0600 & 0077 is 0, while
    // 0640 & 0077 leaves 0040 and is passed over.
    if ((mode & 0077) != 0) continue;
    const std::string dir = DirOf(path);
    // Only the direct parent becomes private, never the root. The explicit comparison matters for
    // the root "/", which would pass the prefix test itself.
    if (dir != resolved && dir.rfind(below, 0) == 0) privateDirs.insert(dir);
  }
  Walker w(resolved, std::move(cleaned), std::move(privateDirs),
           passphraseFile.empty() ? std::string() : CleanPath(passphraseFile));
  if (auto walked = w.Run(); !walked) {
    return errors::Fail(
        Errorf("[storage.AdjustFlashPermissions] error walking the path %v : %w", resolved, walked.error()));
  }
  return errors::Ok();
}

}  // namespace vexo::storage
