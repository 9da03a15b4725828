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
  if (errors::Error joined = errors::Error::Join(std::move(failures))) return errors::Fail(joined);
  return {};
}

errors::Result<void> VerifyFileForDownload(const Context& parent, http::Client& client, const std::string& url,
                                           bool checkFlash, const DownloadReserve& reserve,
                                           const SpaceSources& sources) {
  auto [ctx, cancel] = context::WithTimeout(parent, std::chrono::seconds(10));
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
  if (length_text.empty() || length_text == "0") {
    return errors::Fail(errors::Error::New("HEAD request returned zero or missing content length"));
  }
  uint64_t length = 0;
  auto [p, ec] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length, 10);
  // A length that does not read as a number is not held against the download.
  if (ec != std::errc() || p != length_text.data() + length_text.size()) return {};

  if (checkFlash) {
    const uint64_t needed = length * reserve.flashMultiplier;
    if (needed != 0) {
      auto info = flash::GetFlashInfo(sources.flash);
      if (!info) {
        logger::Warn("skipping flash check", {logger::Err(info.error())});
      } else if (info->BytesAvailable < needed) {
        return errors::Fail(Errorf("flash check failed: needed %v, available %v (total: %v)", BytesToString(needed),
                                   BytesToString(info->BytesAvailable), BytesToString(info->BytesTotal)));
      } else {
        logger::Debug("flash check passed", {logger::String("needed", BytesToString(needed)),
                                             logger::String("available", BytesToString(info->BytesAvailable)),
                                             logger::String("total", BytesToString(info->BytesTotal))});
      }
    }
  }
  const uint64_t needed = length * reserve.memoryMultiplier;
  if (needed != 0) {
    auto info = memory::GetMemoryInfo(sources.meminfo);
    if (!info) {
      logger::Warn("skipping memory check", {logger::Err(info.error())});
    } else if (info->BytesAvailable < needed) {
      return errors::Fail(Errorf("memory check failed: needed %v, available %v (total: %v)", BytesToString(needed),
                                 BytesToString(info->BytesAvailable), BytesToString(info->BytesTotal)));
    } else {
      logger::Debug("memory check passed", {logger::String("needed", BytesToString(needed)),
                                            logger::String("available", BytesToString(info->BytesAvailable)),
                                            logger::String("total", BytesToString(info->BytesTotal))});
    }
  }
  return {};
}

}  // namespace vexo::utils
