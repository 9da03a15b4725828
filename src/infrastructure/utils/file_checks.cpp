/*
 * Checks that required files have content and that a download has room. The registration check
 * goes through its whole list and gathers the failures, while the download check stops at the
 * first one. The latter asks the server for the size, then compares it with flash, the download
 * folder's file system and memory, in that order. A size that is no number or space figures that
 * cannot be read let the download pass; a failed request, a status other than 200 or a zero length
 * does not.
 */
#include "src/infrastructure/utils/file_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <vector>

#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "src/infrastructure/memory/memory.h"
#include "src/infrastructure/utils/bytes.h"
#include "src/logger/logger.h"
#include "src/util/close.h"

namespace vexo::utils {

namespace {

// Opens the file instead of only asking for its status, so a file that cannot be read fails as
// well. The result is settled before the descriptor is closed, and a failing close does not change
// it.
errors::Error validateContent(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return files::PathError("open", path, errno);
  struct stat st {};
  errors::Error err;
  if (::fstat(fd, &st) != 0) {
    err = files::PathError("stat", path, errno);
  } else if (st.st_size == 0) {
    err = errors::Error::New("file is empty");
  }
  util::CloseOrLog(
      [fd]() -> errors::Result<void> {
        if (::close(fd) != 0) return errors::Fail(files::PathError("close", "", errno));
        return {};
      },
      "validateContent");
  return err;
}

// One room check ("flash", "disk" or "memory"): the figures' available bytes
// against needed. Figures that cannot be read skip the check with a warning.
template <class Info>
errors::Result<void> CheckRoom(const std::string& what, uint64_t needed, const errors::Result<Info>& info) {
  if (!info) {
    logger::Warn("skipping " + what + " check", {logger::Err(info.error())});
    return {};
  }
  const std::string available = BytesToString(info->BytesAvailable);
  const std::string total = BytesToString(info->BytesTotal);
  // Exactly enough is enough: with 1048576 bytes needed and 1048576 available the check passes.
  if (info->BytesAvailable < needed) {
    return errors::Fail(errors::Error::New(Sprintf("%s check failed: needed %v, available %v (total: %v)", what,
                                                   BytesToString(needed), available, total)));
  }
  logger::Debug(what + " check passed", {logger::String("needed", BytesToString(needed)),
                                         logger::String("available", available), logger::String("total", total)});
  return {};
}

}  // namespace

errors::Result<void> VerifyCriticalFiles(const std::string& flashLocation) {
  logger::Debug("validating system files");
  std::vector<errors::Error> failures;
  for (const char* name : kCriticalFiles) {
    logger::Debug(std::string(name) + "...");
    errors::Error err = validateContent(files::CleanPath(flashLocation + "/" + name));
    if (err) {
      logger::Debug(Sprintf("failed: %v", err));
      failures.push_back(err);
    } else {
      logger::Debug("done");
    }
  }
  // With no failures the joined error tests false, and the function goes on to report success.
  if (errors::Error joined = errors::Error::Join(std::move(failures))) return errors::Fail(joined);
  return {};
}

errors::Result<flash::FlashInfo> DiskSpace(const std::string& dir) {
  std::string at = files::CleanPath(dir.empty() ? "." : dir);
  struct stat st {};
  // Only ENOENT moves the search up a level; other stat errors stop it, and the figures are then
  // asked for the path reached. "/" and "." end the loop because they have no parent to try.
  while (::stat(at.c_str(), &st) != 0 && errno == ENOENT && at != "/" && at != ".") {
    const size_t slash = at.rfind('/');
    // No slash left means a relative name, so its parent is "."; a slash at 0 means the root;
    // otherwise the last part is cut, as from "/proc/a/b" to "/proc/a".
    at = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
  }
  return flash::GetFlashInfo({.mount_point = at});
}

errors::Result<void> VerifyFileForDownload(const Context& parent, http::Client& client, const std::string& url,
                                           bool checkFlash, const DownloadReserve& reserve,
                                           const SpaceSources& sources, std::optional<uint64_t>* announced) {
  auto [ctx, cancel] = context::WithTimeout(parent, std::chrono::seconds(10));
  // Calls the cancel function on each way out of the function, so the timeout's context is
  // released on early returns too.
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};

  auto req = http::NewRequest(ctx, "HEAD", url);
  if (!req) return errors::Fail(Errorf("failed to create HEAD request: %w", req.error()));
  auto resp = client.Do(*req);
  if (!resp) return errors::Fail(Errorf("HEAD request failed: %w", resp.error()));
  if (resp->status_code != 200) {
    return errors::Fail(Errorf("HEAD request returned non-200 status: %d", resp->status_code));
  }
  const std::string length_text = resp->header.Get("Content-Length");
  // Compares text, not value: "0" is refused here, while "00" goes on and is read as a length of
  // 0.
  if (length_text.empty() || length_text == "0") {
    return errors::Fail(errors::Error::New("HEAD request returned zero or missing content length"));
  }
  uint64_t length = 0;
  auto [p, ec] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length, 10);
  // A length that does not read as a number is not held against the download.
  if (ec != std::errc() || p != length_text.data() + length_text.size()) return {};
  // Set before the room checks, so the caller has the length even when one of them fails
  // afterwards.
  if (announced) *announced = length;

  // A multiplier of 0 or a length of 0 gives a product of 0, and then the flash figures are not
  // read at all.
  if (checkFlash && length * reserve.flashMultiplier != 0) {
    if (auto r = CheckRoom("flash", length * reserve.flashMultiplier, flash::GetFlashInfo(sources.flash)); !r) return r;
  }
  if (!sources.download_dir.empty()) {
    // The package lands on the card: it must fit there and leave the reserve.
    const uint64_t needed = length > UINT64_MAX - reserve.diskBytes ? UINT64_MAX : length + reserve.diskBytes;
    // The sum is capped at UINT64_MAX, because a wrapped sum would be small and would pass the
    // check.
    if (auto r = CheckRoom("disk", needed, sources.disk_space(sources.download_dir)); !r) return r;
  }
  if (length * reserve.memoryMultiplier != 0) {
    if (auto r = CheckRoom("memory", length * reserve.memoryMultiplier, memory::GetMemoryInfo(sources.meminfo)); !r) {
      return r;
    }
  }
  return {};
}

}  // namespace vexo::utils
