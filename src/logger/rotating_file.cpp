/*
 * Appends log data to a file of limited size, renames a full file to a time-stamped backup, and
 * has a background thread gzip and delete backups. A write takes mu_, checks now and then that the
 * path still names the open file, rotates if the data would not fit, then writes. When the folder
 * or the card holding the file has gone, the object goes "away": writes succeed but are dropped
 * and counted until Reopen finds a place again. Rotation hands work to the thread through flags
 * under mill_mu_, and the thread rereads the folder on each pass. Open starts the thread last, and
 * Close lets it finish queued work before joining it.
 */
#include "src/logger/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

#include "lib/platform/files/files.h"
#include "lib/platform/files/mounts.h"
#include "lib/platform/format/format.h"
#include "lib/platform/format/timefmt.h"

namespace vexo::logger {
namespace {

constexpr int64_t kBytesPerMiB = 1024 * 1024;
constexpr int64_t kDefaultMaxSize = 100 * kBytesPerMiB;
constexpr std::string_view kGz = ".gz";

struct NameParts {
  std::string dir;     // with trailing '/', or empty
  std::string prefix;  // stem + "-"
  std::string ext;
};

// The dot is looked for in the last path component, so one in a folder name does no harm.
// "/var/log/app.log" gives "/var/log/", "app-" and ".log"; a name without a dot gives an empty
// ext.
NameParts Split(const std::string& filename) {
  NameParts p;
  auto slash = filename.rfind('/');
  std::string base = filename;
  if (slash != std::string::npos) {
    p.dir = filename.substr(0, slash + 1);
    base = filename.substr(slash + 1);
  }
  auto dot = base.rfind('.');
  if (dot == std::string::npos) dot = base.size();
  p.ext = base.substr(dot);
  p.prefix = base.substr(0, dot) + "-";
  return p;
}

std::string FormatStamp(RotatingFile::Clock::time_point t) {
  auto ms_total = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so times before 1970 are shifted to round down and keep ms
  // within 0 to 999. For -1 ms, (-1 - 999) / 1000 is -1 second, and ms becomes -1 + 1000 = 999.
  time_t secs = static_cast<time_t>(ms_total >= 0 ? ms_total / 1000 : (ms_total - 999) / 1000);
  int ms = static_cast<int>(ms_total - static_cast<int64_t>(secs) * 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

// Parses the time stamp of a rotated file's name; false when it is not one.
bool ParseStamp(std::string_view s, RotatingFile::Clock::time_point* out) {
  if (s.size() != 23) return false;
  // Each 'd' stands for a digit and any other character must match itself. The check comes first
  // because num() below does arithmetic on the characters without testing them.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  struct tm tm {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // Years a nanosecond time point cannot hold are no stamp of ours.
  auto t = format::FromUnix(timegm(&tm), int64_t{num(20, 3)} * 1000000);
  if (!t) return false;
  *out = *t;
  return true;
}

// lstat does not follow links, so a dangling symbolic link also counts as a name already taken.
bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void Complain(const std::string& what) {
  std::string line = "log file clean-up: " + what + "\n";
  (void)!::write(2, line.data(), line.size());
}

// A write may accept fewer bytes than asked, so the loop goes on from where it stopped. On false,
// errno still holds the cause for the caller to read.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Compresses src into dst (gzip) and removes src; on failure dst is removed and
// src kept, so a later run tries again.
errors::Result<void> CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errors::Fail(files::PathError("open", src, errno));
  struct stat st {};
  ::fstat(in, &st);
  mode_t mode = st.st_mode & 07777;
  // O_TRUNC discards a partial copy left by an interrupted run. The umask can trim the mode given
  // here, so fchmod sets the full bits afterwards.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return errors::Fail(files::PathError("open", dst, e));
  }
  ::fchmod(out, mode);
  // Callers build the error before calling this, since close and unlink may change errno.
  auto fail = [&](errors::Error err) {
    ::close(in);
    ::close(out);
    ::unlink(dst.c_str());
    return errors::Fail(std::move(err));
  };

  z_stream zs{};
  // 15 is the largest window, and adding 16 tells zlib to write a gzip header and trailer instead
  // of its own format.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail(errors::Error::New("gzip: cannot start compression"));
  std::vector<unsigned char> ibuf(64 * 1024), obuf(64 * 1024);
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    ssize_t n = ::read(in, ibuf.data(), ibuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      deflateEnd(&zs);
      return fail(files::PathError("read", src, e));
    }
    // End of file is what asks deflate to finish, so an empty source still goes through once and
    // yields a valid, empty gzip file.
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = ibuf.data();
    zs.avail_in = static_cast<uInt>(n);
    // A completely filled output buffer may mean that deflate holds more, so it is called again
    // until it leaves room. Stopping earlier would lose compressed data.
    do {
      zs.next_out = obuf.data();
      zs.avail_out = static_cast<uInt>(obuf.size());
      deflate(&zs, flush);
      size_t have = obuf.size() - zs.avail_out;
      if (!WriteAll(out, reinterpret_cast<const char*>(obuf.data()), have)) {
        int e = errno;
        deflateEnd(&zs);
        return fail(files::PathError("write", dst, e));
      }
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  // The copy is flushed and closed before the source goes. Without that order, a power loss or a
  // late write error could cost the only complete copy.
  if (::fsync(out) != 0 || ::close(out) != 0) {
    int e = errno;
    ::close(in);
    ::unlink(dst.c_str());
    return errors::Fail(files::PathError("close", dst, e));
  }
  ::close(in);
  // If this fails, both files stay. The next clean-up counts the pair as one backup and, if it is
  // kept, compresses it again.
  if (::unlink(src.c_str()) != 0) return errors::Fail(files::PathError("remove", src, errno));
  return {};
}

}  // namespace

// An empty optional means that no card needs to be present for this path; an error means that one
// does and RequireCard refused it.
errors::Result<std::optional<files::Mount>> CardFor(const std::string& path, const std::string& card,
                                                    const std::string& table) {
  if (card.empty()) return std::optional<files::Mount>{};
  const std::string root = files::CleanPath(card);
  const std::string clean = files::CleanPath(path);
  // The character after the root must be a slash: with card "/media/sd", "/media/sd/a.log" is
  // under it but "/media/sdx/a.log" is not. A root of "/" already ends in the slash, so it is
  // handled apart.
  const bool under = root == "/" || (clean.size() > root.size() && clean.compare(0, root.size(), root) == 0 &&
                                     clean[root.size()] == '/');
  if (!under) return std::optional<files::Mount>{};
  auto now = files::RequireCard(card, table);
  if (!now) return errors::Fail(std::move(now).error());
  return std::optional<files::Mount>(std::move(*now));
}

std::string RotatingFile::BackupName(const std::string& filename, Clock::time_point t) {
  NameParts p = Split(filename);
  return p.dir + p.prefix + FormatStamp(t) + p.ext;
}

// max_size_ is computed from the stored opt_, so opt_ has to be declared before it in the class.
// Zero or a negative size selects 100 MiB.
RotatingFile::RotatingFile(Options opt)
    : opt_(std::move(opt)), max_size_(opt_.max_size > 0 ? opt_.max_size : kDefaultMaxSize) {}

errors::Result<std::shared_ptr<RotatingFile>> RotatingFile::Open(Options opt) {
  std::shared_ptr<RotatingFile> f(new RotatingFile(std::move(opt)));
  {
    std::lock_guard lk(f->mu_);
    auto r = f->MakeAndOpen();
    if (!r) {
      // No thread has been started yet, so the destructor's Close has nothing to join.
      f->closed_ = true;
      return errors::Fail(r.error());
    }
    f->next_look_ = std::chrono::steady_clock::now() + f->opt_.check_every;
  }
  // Leftovers of an earlier run (uncompressed or surplus backups) are tidied at start.
  f->QueueMill();
  // The thread gets a plain pointer, because a shared one would keep the object alive for ever.
  // The join in Close is what keeps the pointer valid.
  f->mill_ = std::thread([raw = f.get()] { raw->MillLoop(); });
  return f;
}

RotatingFile::~RotatingFile() { (void)Close(); }

// Gives the time for backup names and the age limit. The intervals between file checks use the
// steady clock, which clock changes do not disturb.
RotatingFile::Clock::time_point RotatingFile::Now() const { return opt_.now ? opt_.now() : Clock::now(); }

// Success does not prove that the data was stored: while away it is dropped and reported through
// on_dropped. Data longer than a whole file is refused before any state changes, and is not
// counted as dropped.
errors::Result<void> RotatingFile::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (closed_) return errors::Fail(errors::Error::New("log file " + opt_.filename + " is closed"));
  auto len = static_cast<int64_t>(data.size());
  if (len > max_size_)
    return errors::Fail(format::Errorf("write length %d exceeds maximum file size %d", len, max_size_));
  if (away_) {
    Drop(data);
    return {};
  }
  const auto now = std::chrono::steady_clock::now();
  if (fd_ >= 0 && now >= next_look_) {
    next_look_ = now + opt_.check_every;
    // The length is passed on so that a file found at the path which cannot take this write is
    // rotated at once.
    if (!StillThere()) Replace(data.size());
  }
  // Closed by a rotation that could not make its new file: opened again only in
  // a folder that is still on the file system the file was on.
  if (fd_ < 0 && !away_) {
    if (!FolderInPlace()) {
      LetGo(errors::Error::New("its folder is gone"));
    } else if (auto r = OpenExistingOrNew(data.size()); !r) {
      // The object is not marked away here, so the next write tries to open the file again.
      Drop(data);
      return r;
    }
  }
  if (away_) {
    Drop(data);
    return {};
  }
  // A file may be filled exactly: with a limit of 100 and 90 bytes used, 10 more fit, while 11
  // cause a rotation. The new file starts at 0, so the data then fits.
  if (size_ + len > max_size_) {
    if (auto r = RotateLocked(); !r) {
      if (!FolderInPlace()) LetGo(errors::Error::New("its folder is gone"));
      Drop(data);
      return away_ ? errors::Result<void>{} : r;
    }
  }
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      // Only the unwritten rest is counted; lines already in the file are not reported as dropped.
      Drop({p, n});
      // The file, or the card under it, may be gone: the next write looks.
      next_look_ = {};
      return errors::Fail(files::PathError("write", opt_.filename, e));
    }
    p += w;
    n -= static_cast<size_t>(w);
    size_ += w;
  }
  return {};
}

// The way back from the away state. It does nothing if the open file is still in place; otherwise
// it may create folders and accepts whichever card is mounted now, where Replace insists on the
// same one.
errors::Result<void> RotatingFile::Reopen() {
  std::lock_guard lk(mu_);
  if (closed_) return errors::Fail(errors::Error::New("log file " + opt_.filename + " is closed"));
  if (fd_ >= 0 && StillThere()) return {};
  CloseFd();
  auto r = MakeAndOpen();
  if (!r) {
    CloseFd();
    // When already away, on_gone has been called, so repeated failed attempts do not report it
    // again.
    if (!away_) LetGo(r.error());
    return r;
  }
  away_ = false;
  next_look_ = std::chrono::steady_clock::now() + opt_.check_every;
  return {};
}

// Looks at once instead of waiting for check_every, and so may itself open a new file or let the
// old one go.
bool RotatingFile::Away() {
  std::lock_guard lk(mu_);
  if (!closed_ && fd_ >= 0 && !StillThere()) Replace(0);
  return away_;
}

errors::Result<void> RotatingFile::MakeAndOpen() {
  // The card is checked before folders are made. Otherwise, with the card out, they would be
  // created on the file system beneath its mount point.
  if (auto card = RequireCard(); !card) return card;
  NameParts p = Split(opt_.filename);
  if (!p.dir.empty()) {
    auto r = files::MkdirAll(p.dir, 0777);
    if (!r) return errors::Fail(format::Errorf("can't make directories for new logfile: %w", r.error()));
  }
  return OpenExistingOrNew(0);
}

errors::Result<void> RotatingFile::RequireCard() {
  auto card = CardFor(opt_.filename, opt_.card, opt_.mount_table);
  if (!card) return errors::Fail(std::move(card).error());
  card_ = std::move(*card);
  return {};
}

// A failed lookup of the mount table counts as a different card; a path that needs no card passes.
bool RotatingFile::SameCardIn() const {
  if (!card_) return true;
  auto now = files::MountNow(opt_.card, opt_.mount_table);
  return now && *now && **now == *card_;
}

void RotatingFile::Replace(size_t write_len) {
  CloseFd();
  if (!FolderInPlace()) return LetGo(errors::Error::New("its folder is gone"));
  if (!SameCardIn()) return LetGo(format::Errorf("its card is no longer mounted at %s", opt_.card));
  if (auto r = OpenExistingOrNew(write_len); !r) LetGo(r.error());
}

void RotatingFile::Remember() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
}

// Needs an open fd_. A link count of zero shows a deleted file; comparing device and inode shows
// one that was moved while another took its path.
bool RotatingFile::StillThere() const {
  struct stat open_st {}, path_st {};
  if (::fstat(fd_, &open_st) != 0 || open_st.st_nlink == 0) return false;
  if (::stat(opt_.filename.c_str(), &path_st) != 0) return false;
  return path_st.st_dev == open_st.st_dev && path_st.st_ino == open_st.st_ino;
}

// With a card pulled, a folder of the same name may show up on the file system below. Its device
// number differs from the one Remember stored, which gives it away.
bool RotatingFile::FolderInPlace() const {
  std::string dir = Split(opt_.filename).dir;
  if (dir.empty()) dir = ".";
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev_;
}

// Closes the file first, so being away goes with fd_ at -1. on_gone runs with mu_ held and must
// not wait for a thread that needs this lock.
void RotatingFile::LetGo(const errors::Error& why) {
  CloseFd();
  away_ = true;
  if (opt_.on_gone) opt_.on_gone(why);
}

// Counts newline characters, so "a\nb" is one line, and data without a newline is not reported.
void RotatingFile::Drop(std::string_view data) {
  const auto lines = static_cast<uint64_t>(std::count(data.begin(), data.end(), '\n'));
  if (lines > 0 && opt_.on_dropped) opt_.on_dropped(lines);
}

errors::Result<void> RotatingFile::Rotate() {
  std::lock_guard lk(mu_);
  if (closed_) return errors::Fail(errors::Error::New("log file " + opt_.filename + " is closed"));
  if (away_) return {};  // nothing to rotate, and no file to be made where the card was
  return RotateLocked();
}

// The caller holds mu_. On failure fd_ stays -1, which makes the next Write try to open the file
// again.
errors::Result<void> RotatingFile::RotateLocked() {
  CloseFd();
  auto r = OpenNew();
  if (!r) return r;
  QueueMill();
  return {};
}

void RotatingFile::CloseFd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

errors::Result<void> RotatingFile::OpenExistingOrNew(size_t write_len) {
  struct stat st;
  if (::stat(opt_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return errors::Fail(files::PathError("stat", opt_.filename, errno));
  }
  if (st.st_size + static_cast<int64_t>(write_len) > max_size_) return RotateLocked();
  int fd = ::open(opt_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // unusable as it is: start a fresh one
  fd_ = fd;
  // Bytes from earlier runs count toward the limit.
  size_ = st.st_size;
  Remember();
  return {};
}

errors::Result<void> RotatingFile::OpenNew() {
  if (auto card = RequireCard(); !card) return card;
  mode_t mode = 0666;
  struct stat st;
  if (::stat(opt_.filename.c_str(), &st) == 0) {
    // The new file takes over the permission bits of the one it replaces.
    mode = st.st_mode & 07777;
    // The clean-up keeps the backups whose names carry the latest times, so each
    // backup is named later than the one before it: rotations within one
    // millisecond, or a clock set back, must neither overwrite an earlier file
    // nor take a name that ranks the newest backup below older ones. A look at
    // the folder alone would not do: the clean-up frees the names of the oldest
    // backups as it removes them.
    auto t = std::chrono::time_point_cast<Clock::duration>(std::chrono::floor<std::chrono::milliseconds>(Now()));
    // Rounding to milliseconds matches what the name can hold, so a later t always means a later
    // name. If the last backup ended in .500 and the clock now says .498, this one gets .501.
    if (last_backup_ && t <= *last_backup_) t = *last_backup_ + std::chrono::milliseconds(1);
    std::string backup = BackupName(opt_.filename, t);
    // The compressed name is checked too, since the clean-up may already have turned that backup
    // into its .gz form.
    while (PathExists(backup) || PathExists(backup + std::string(kGz))) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(opt_.filename, t);
    }
    if (::rename(opt_.filename.c_str(), backup.c_str()) != 0)
      return errors::Fail(format::Errorf("can't rename log file: %w", files::PathError("rename", opt_.filename, errno)));
    last_backup_ = t;
  }
  // If this fails after the rename, the path is empty, and the next attempt creates the file
  // without a second backup.
  int fd = ::open(opt_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return errors::Fail(format::Errorf("can't open new logfile: %w", files::PathError("open", opt_.filename, errno)));
  ::fchmod(fd, mode);
  fd_ = fd;
  size_ = 0;
  Remember();
  return {};
}

// May be called again: the file is closed once, and a joined thread is no longer joinable. The
// wait can last as long as a pending compression.
errors::Result<void> RotatingFile::Close() {
  errors::Result<void> res;
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      closed_ = true;
      if (fd_ >= 0 && ::close(fd_) != 0) res = errors::Fail(files::PathError("close", opt_.filename, errno));
      fd_ = -1;
    }
  }
  {
    std::lock_guard lk(mill_mu_);
    mill_stop_ = true;
  }
  mill_cv_.notify_all();
  // A thread cannot join itself, so the call is skipped on the clean-up thread.
  if (mill_.joinable() && mill_.get_id() != std::this_thread::get_id()) mill_.join();
  return res;
}

void RotatingFile::QueueMill() {
  {
    std::lock_guard lk(mill_mu_);
    // A flag is enough, as one pass handles the whole folder; requests made before it starts merge
    // into one.
    mill_pending_ = true;
  }
  mill_cv_.notify_all();
}

void RotatingFile::MillLoop() {
  std::unique_lock lk(mill_mu_);
  for (;;) {
    mill_cv_.wait(lk, [this] { return mill_pending_ || mill_stop_; });
    if (mill_pending_) {
      // Cleared before the pass, so a rotation during it sets the flag again and gets a pass of
      // its own. The lock is released meanwhile, so a write that rotates need not wait for
      // compression.
      mill_pending_ = false;
      lk.unlock();
      MillOnce();
      lk.lock();
      continue;  // work queued meanwhile is done before stopping
    }
    if (mill_stop_) return;
  }
}

void RotatingFile::MillOnce() {
  NameParts p = Split(opt_.filename);
  std::string dir = p.dir.empty() ? "." : p.dir.size() > 1 ? p.dir.substr(0, p.dir.size() - 1) : p.dir;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    Complain(files::PathError("open", dir, errno).What());
    return;
  }
  struct Backup {
    std::string name;
    Clock::time_point t;
    bool gz;
  };
  std::vector<Backup> backups;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(p.prefix)) continue;
    std::string_view rest = name.substr(p.prefix.size());
    bool gz = false;
    // The .gz form is tested first: with an empty ext the second test matches every name.
    if (rest.ends_with(p.ext + std::string(kGz))) {
      gz = true;
      rest.remove_suffix(p.ext.size() + kGz.size());
    } else if (rest.ends_with(p.ext)) {
      rest.remove_suffix(p.ext.size());
    } else {
      continue;
    }
    Clock::time_point t;
    // Leaves alone files that merely share the prefix, such as "app-old.log".
    if (!ParseStamp(rest, &t)) continue;
    backups.push_back({std::string(name), t, gz});
  }
  ::closedir(d);
  // Newest first, as the count limit keeps the front of the list. The name settles ties between a
  // plain file and its .gz twin.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.t != b.t ? a.t > b.t : a.name > b.name;
  });

  std::vector<Backup> remaining, remove;
  if (opt_.max_backups > 0 && static_cast<int64_t>(backups.size()) > opt_.max_backups) {
    std::set<std::string> preserved;
    for (auto& b : backups) {
      // Both forms of one backup share a key, so a pair left by an interrupted compression uses
      // one place of max_backups, not two.
      std::string key = b.gz ? b.name.substr(0, b.name.size() - kGz.size()) : b.name;
      preserved.insert(key);
      (static_cast<int64_t>(preserved.size()) > opt_.max_backups ? remove : remaining).push_back(b);
    }
  } else {
    remaining = backups;
  }
  if (opt_.max_age_days > 0) {
    auto cutoff = Now() - std::chrono::hours(24) * opt_.max_age_days;
    std::vector<Backup> young;
    for (auto& b : remaining) (b.t < cutoff ? remove : young).push_back(b);
    remaining = std::move(young);
  }
  for (auto& b : remove) {
    std::string path = dir + "/" + b.name;
    // A file that someone else has already removed is no error.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) Complain(files::PathError("remove", path, errno).What());
  }
  // Removal comes first, so no time is spent compressing files that are about to go.
  if (!opt_.compress) return;
  for (auto& b : remaining) {
    if (b.gz) continue;
    std::string src = dir + "/" + b.name;
    auto r = CompressFile(src, src + std::string(kGz));
    if (!r) Complain(r.error().What());
  }
}

}  // namespace vexo::logger
