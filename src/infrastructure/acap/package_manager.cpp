#include "src/infrastructure/acap/package_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "lib/camlib/vapix/operations.h"
#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "lib/platform/strings/strings.h"
#include "src/infrastructure/sd/card_slot.h"
#include "src/infrastructure/utils/bytes.h"
#include "src/infrastructure/utils/file_checks.h"
#include "src/interface/options/options.h"
#include "src/logger/logger.h"
#include "src/util/close.h"

namespace vexo::acap {

namespace {

errors::Result<void> WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(files::PathError("write", path, errno));
    if (n == 0) return errors::Fail(errors::Error::New("short write"));
    if (static_cast<size_t>(n) > data.size()) return errors::Fail(errors::Error::New("invalid write"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return errors::Ok();
}

// The hex SHA-256 of an open file, read from its start through one small buffer.
errors::Result<std::string> FileSHA256(int fd, const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return errors::Fail(errors::Error::New("sha256: init failed"));
  }
  std::vector<char> buf(32 * 1024);
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(files::PathError("read", path, errno));
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    at += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return strings::Hex(std::span(digest, len));
}

// A package file being written: made with its folders, and removed when the
// download does not succeed, whatever ends it (a refused answer, a stall, a cut
// connection, the caller giving up, a failed write).
class PartialFile {
 public:
  explicit PartialFile(std::string path) : file_{-1, std::move(path)} {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    if (file_.fd < 0) return;
    util::CloseOrLog(file_, "PackageManager.DownloadFile");
    if (keep_) return;
    if (::unlink(file_.path.c_str()) != 0 && errno != ENOENT) {
      logger::Warn("failed to remove partial download",
                   {logger::String("path", file_.path), logger::Err(files::PathError("remove", file_.path, errno))});
    }
  }

  errors::Result<void> Create(const std::string& dir) {
    if (auto made = files::MkdirAll(dir, 0777); !made) {
      return errors::Fail(Errorf("failed to create download file '%v': %w", file_.path, made.error()));
    }
    int fd = ::open(file_.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      return errors::Fail(Errorf("failed to create download file '%v': %w", file_.path,
                                 files::PathError("open", file_.path, errno)));
    }
    file_.fd = fd;
    return errors::Ok();
  }
  errors::Result<void> Write(std::string_view chunk) {
    if (auto w = WriteAll(file_.fd, file_.path, chunk); !w) return w;
    size_ += chunk.size();
    return errors::Ok();
  }
  // The download succeeded: the file stays, and is handed on.
  Package Keep() {
    keep_ = true;
    return Package{file_.path, size_};
  }

 private:
  files::OpenFile file_;
  uint64_t size_ = 0;
  bool keep_ = false;
};

}  // namespace

errors::Result<ACAPApplications> DecodeACAPApplications(const pugi::xml_node& root) {
  if (std::string_view(root.name()) != "reply") {
    return errors::Fail(errors::Error::New(Sprintf("expected element type <reply> but have <%s>", root.name())));
  }
  ACAPApplications apps;
  for (pugi::xml_node app : root.children("application")) {
    ACAPApplicationInfo info;
    info.Name = app.attribute("Name").value();
    info.NiceName = app.attribute("NiceName").value();
    info.Vendor = app.attribute("Vendor").value();
    info.Version = app.attribute("Version").value();
    info.Status = app.attribute("Status").value();
    info.ConfigurationPage = app.attribute("ConfigurationPage").value();
    apps.AppInfo.push_back(std::move(info));
  }
  return apps;
}

std::vector<manifest::App> ACAPApplications::ToAPPs() const {
  std::vector<manifest::App> out;
  out.reserve(AppInfo.size());
  for (const auto& info : AppInfo) {
    manifest::App a;
    a.Name = info.Name;
    a.Version = info.Version;
    a.Status = info.Status;
    a.Vendor = info.Vendor;
    out.push_back(std::move(a));
  }
  return out;
}

void TextUploadResponse::Callback(std::string_view body) {
  auto trim = [](std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos) return std::string_view();
    size_t e = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(b, e - b + 1);
  };
  std::string_view text = trim(body);
  if (text == "OK") {
    Success = true;
    return;
  }
  constexpr std::string_view kPrefix = "Error:";
  if (text.substr(0, kPrefix.size()) == kPrefix) {
    Success = false;
    // The code: an optional sign and decimal digits, nothing else; anything
    // else, or a number of more than nine digits, leaves the code 0.
    std::string_view code = trim(text.substr(kPrefix.size()));
    const size_t digits = code.size() - ((!code.empty() && (code[0] == '+' || code[0] == '-')) ? 1 : 0);
    if (auto n = strings::Atoi(code); n && digits <= 9) ErrorCode = static_cast<int>(*n);
  }
}

std::string DownloadDirectory(std::string_view disk_location) {
  return files::CleanPath(std::string(disk_location) + "/velmora");
}

std::shared_ptr<PackageManager> NewPackageManager(std::shared_ptr<devicerequester::Requester> requester,
                                                  const Settings& settings) {
  Options o;
  o.LocalDirectory = DownloadDirectory(settings.DiskLocation);
  o.CardMountPoint = settings.DiskLocation;
  o.Requester = std::move(requester);
  o.AllowInsecurePullAddress = settings.AllowInsecurePullAddress;
  o.Reserve = settings.Reserve;
  return std::make_shared<PackageManager>(std::move(o));
}

PackageManager::PackageManager(Options opts) : opts_(std::move(opts)) {}

errors::Result<std::vector<manifest::App>> PackageManager::ListApps(const Context& ctx) {
  ACAPApplications listing;
  auto target = devicerequester::Target::XML([&listing](const pugi::xml_node& root) -> errors::Result<void> {
    auto decoded = DecodeACAPApplications(root);
    if (!decoded) return errors::Fail(decoded.error());
    listing = std::move(*decoded);
    return errors::Ok();
  });
  auto reply = opts_.Requester->Request(ctx, vapix::kApplicationsList.Method,
                                        opts_.Requester->URL({std::string(vapix::kApplicationsList.Path)}),
                                        std::nullopt, target);
  if (reply.Err) return errors::Fail(Errorf("failed to list ACAP applications error: %w", reply.Err));
  std::vector<manifest::App> apps = listing.ToAPPs();
  {
    std::unique_lock lk(appsCacheLock_);
    appsCache_ = apps;
  }
  return apps;
}

std::pair<std::vector<manifest::App>, bool> PackageManager::CachedApps() const {
  std::shared_lock lk(appsCacheLock_);
  if (appsCache_.empty()) return {{}, false};
  return {appsCache_, true};
}

errors::Result<void> PackageManager::control(const Context& ctx, const std::string& action, const std::string& name) {
  devicerequester::RequestOptions q = {interface_options::Query("action", action),
                                       interface_options::Query("package", name)};
  auto reply = opts_.Requester->Request(ctx, vapix::kApplicationsControl.Method,
                                        opts_.Requester->URL({std::string(vapix::kApplicationsControl.Path)}),
                                        std::nullopt,
                                        devicerequester::Target(), q);
  if (reply.Err) return errors::Fail(reply.Err);
  return errors::Ok();
}

errors::Result<void> PackageManager::Start(const Context& ctx, const std::string& name) {
  logger::Info("starting ACAP", {logger::String("name", name)});
  if (auto r = control(ctx, "start", name); !r) {
    return errors::Fail(Errorf("[PackageManager.Start] failed to start ACAP %v error: %w", name, r.error()));
  }
  logger::Info("ACAP started", {logger::String("name", name)});
  return errors::Ok();
}

errors::Result<void> PackageManager::Stop(const Context& ctx, const std::string& name) {
  logger::Info("stopping ACAP", {logger::String("name", name)});
  if (auto r = control(ctx, "stop", name); !r) {
    return errors::Fail(Errorf("[PackageManager.Stop] failed to stop ACAP %v error: %w", name, r.error()));
  }
  logger::Info("ACAP stopped", {logger::String("name", name)});
  return errors::Ok();
}

errors::Result<void> PackageManager::Remove(const Context& ctx, const std::string& name) {
  logger::Info("removing ACAP", {logger::String("name", name)});
  if (auto r = control(ctx, "remove", name); !r) {
    if (r.error().Is(context::Canceled())) return errors::Ok();
    return errors::Fail(Errorf("[PackageManager.Remove] failed to remove ACAP %v error: %w", name, r.error()));
  }
  return errors::Ok();
}

errors::Result<std::string> PackageManager::packagePath(std::string_view pull_address) const {
  std::string name = manifest::PackageFileName(pull_address);
  if (auto ok = manifest::CheckFileName(name); !ok) {
    return errors::Fail(Errorf("invalid package file name in pull address: %w", ok.error()));
  }
  return opts_.LocalDirectory + "/" + name;
}

packagehost::Options PackageManager::hostOptions() const {
  return packagehost::Options{opts_.AllowInsecurePullAddress, opts_.ConnectTimeout, opts_.ResponseHeaderTimeout,
                              opts_.StallTimeout, opts_.DownloadLimit};
}

errors::Result<std::optional<uint64_t>> PackageManager::checkRoom(const Context& ctx, packagehost::Client& host,
                                                                  const std::string& url, bool check_flash) const {
  std::optional<uint64_t> head_length;
  errors::Result<void> verified;
  if (opts_.VerifyFileForDownload) {
    verified = opts_.VerifyFileForDownload(ctx, host.Checks(), url, check_flash);
  } else {
    utils::SpaceSources space = opts_.Space;
    space.download_dir = opts_.LocalDirectory;
    verified = utils::VerifyFileForDownload(ctx, host.Checks(), url, check_flash, opts_.Reserve, space, &head_length);
  }
  if (!verified) return errors::Fail(Errorf("failed to verify file validity before download: %w", verified.error()));
  return head_length;
}

errors::Result<Package> PackageManager::DownloadFile(const Context& ctx, const manifest::App& app) {
  logger::Info("downloading ACAP", {logger::String("url", app.PullAddress)});
  packagehost::Client host(hostOptions());
  // Every check on the address comes before anything touches the network or the card.
  auto address = host.CheckAddress(app.PullAddress);
  if (!address) return errors::Fail(address.error());
  auto path = packagePath(app.PullAddress);
  if (!path) return errors::Fail(path.error());
  // The card's bare folder is the camera's own storage: without a card mounted
  // there now, nothing is made. The card comes before the room check too: its
  // size request and the free space of a bare folder would be asked at every
  // check for a download that cannot take place.
  if (auto card = sd::RequireCard(opts_.CardMountPoint, opts_.MountTable); !card) {
    return errors::Fail(Errorf("failed to create download file '%v': %w", *path, card.error()));
  }
  auto head_length =
      checkRoom(ctx, host, address->String(), app.InstallationAction == manifest::InstallationAction::Install);
  if (!head_length) return errors::Fail(head_length.error());

  PartialFile file(*path);
  if (auto made = file.Create(opts_.LocalDirectory); !made) return errors::Fail(made.error());
  packagehost::Bounds bounds{*head_length, opts_.Space.disk_space(opts_.LocalDirectory), opts_.Reserve.diskBytes};
  auto fetched = host.Fetch(ctx, app.PullAddress, bounds, [&file](std::string_view chunk) { return file.Write(chunk); });
  if (!fetched) return errors::Fail(fetched.error());
  return file.Keep();
}

errors::Result<void> PackageManager::LoadLocally(const Context& ctx, const Package& package) {
  const std::string& path = package.Path;
  logger::Debug("attempting to deploy", {logger::String("path", path)});
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return errors::Fail(Errorf("failed to locate downloaded package at %v", path));
    return errors::Fail(Errorf("failed to read details of downloaded package %v: %w", path, files::PathError("open", path, e)));
  }
  files::OpenFile file{fd, path};
  struct CloseOnExit {
    files::OpenFile& file;
    ~CloseOnExit() { util::CloseOrLog(file, "PackageManager.LoadLocally"); }
  } close_on_exit{file};
  logger::Debug("loading ACAP locally",
                {logger::String("path", path), logger::String("size", utils::BytesToString(static_cast<int64_t>(package.Size)))});

  // From here on the package leaves the card, whatever happens to the upload.
  struct RemoveOnExit {
    const std::string& path;
    ~RemoveOnExit() {
      logger::Debug("removing ACAP from disk", {logger::String("path", path)});
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        logger::Warn("failed to remove ACAP from disk", {logger::Err(files::PathError("remove", path, errno))});
      }
    }
  } remove_on_exit{path};

  // The hash and the upload read the one open file: what is logged is what the
  // camera gets, whatever comes to lie at the path meanwhile.
  auto digest = FileSHA256(fd, path);
  if (!digest) return errors::Fail(Errorf("failed to install new version of acap %w", digest.error()));
  logger::Info("uploading ACAP package", {logger::String("path", path), logger::String("sha256", *digest)});

  TextUploadResponse answer;
  auto target = devicerequester::Target::Text([&answer](std::string_view body) { answer.Callback(body); });
  auto reply = opts_.Requester->Request(ctx, vapix::kApplicationsUpload.Method,
                                        opts_.Requester->URL({std::string(vapix::kApplicationsUpload.Path)}),
                                        interface_options::FormDataFromFile(file), target);
  if (reply.Err) {
    if (reply.Err.Is(context::Canceled())) return errors::Ok();
    return errors::Fail(Errorf("failed to install new version of acap %w", reply.Err));
  }
  if (!answer.Success) {
    return errors::Fail(Errorf("failed to install new version of acap, device returned error code: %d", answer.ErrorCode));
  }
  return errors::Ok();
}

}  // namespace vexo::acap
