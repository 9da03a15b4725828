#include "src/infrastructure/acap/package_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/camlib/vapix/operations.h"
#include "lib/platform/files/files.h"
#include "lib/platform/format/duration.h"
#include "lib/platform/format/format.h"
#include "src/infrastructure/utils/bytes.h"
#include "src/infrastructure/utils/file_checks.h"
#include "src/interface/options/options.h"
#include "src/logger/logger.h"
#include "src/util/close.h"

namespace vexo::acap {

namespace {

constexpr int kMaxRedirects = 10;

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

// The hex SHA-256 of a file, read through one small buffer.
errors::Result<std::string> FileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(files::PathError("open", path, errno));
  files::OpenFile file{fd, path};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    util::CloseOrLog(file, "PackageManager.LoadLocally");
    return errors::Fail(errors::Error::New("sha256: init failed"));
  }
  std::vector<char> buf(32 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      errors::Error err = files::PathError("read", path, errno);
      util::CloseOrLog(file, "PackageManager.LoadLocally");
      return errors::Fail(err);
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  util::CloseOrLog(file, "PackageManager.LoadLocally");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

// Watches a download's body from its own thread. Once armed (the answer's header
// has arrived) each pause between chunks may last `stall`; a longer one is logged
// and cancels the download's context, which closes the connection so that the
// pending read fails. Arm and Progress are called by the downloading thread;
// `mu_` guards every field.
class StallWatchdog {
 public:
  StallWatchdog(std::chrono::milliseconds stall, context::CancelFunc cancel)
      : stall_(stall), cancel_(std::move(cancel)), thread_([this] { Run(); }) {}

  ~StallWatchdog() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // The header has arrived, or body data: the next pause starts now.
  void Progress() {
    {
      std::lock_guard lk(mu_);
      ++seq_;
      armed_ = true;
    }
    cv_.notify_all();
  }

  bool Fired() const {
    std::lock_guard lk(mu_);
    return fired_;
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stop_ || armed_; });
    uint64_t seen = seq_;
    auto deadline = std::chrono::steady_clock::now() + stall_;
    while (!stop_) {
      if (cv_.wait_until(lk, deadline, [&] { return stop_ || seq_ != seen; })) {
        if (stop_) return;
        seen = seq_;
        deadline = std::chrono::steady_clock::now() + stall_;
        continue;
      }
      fired_ = true;
      lk.unlock();
      logger::Error("download timeout, no data received",
                    {logger::Duration("timeout", std::chrono::duration_cast<std::chrono::nanoseconds>(stall_))});
      cancel_();
      return;
    }
  }

  const std::chrono::milliseconds stall_;
  context::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t seq_ = 0;
  bool armed_ = false;
  bool fired_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// A redirect's own body is read into memory, never the package's.
constexpr uint64_t kMaxRedirectBody = 64 * 1024;

// How many bytes a package may have. An announced length (HEAD's, or else the
// answer's own) is exact: the body may not pass it and must reach it. Without
// one the card's room above its reserve is the limit.
class PackageBound {
 public:
  PackageBound(std::optional<uint64_t> head_length, errors::Result<flash::FlashInfo> card, uint64_t reserve)
      : head_length_(head_length), card_(std::move(card)), reserve_(reserve) {}

  // Decides from the answer's announced length (-1 when none), before any body.
  errors::Result<void> Start(int64_t announced) {
    std::optional<uint64_t> length = head_length_;
    if (announced >= 0) {
      const auto get_length = static_cast<uint64_t>(announced);
      if (length && *length != get_length) {
        return errors::Fail(
            errors::Error::New(Sprintf("the answer announces %d bytes, HEAD announced %d", get_length, *length)));
      }
      length = get_length;
    }
    if (!card_ && !length) {
      return errors::Fail(Errorf("the answer announces no length and the card's free space is unknown: %w", card_.error()));
    }
    const uint64_t room = card_ ? (card_->BytesAvailable > reserve_ ? card_->BytesAvailable - reserve_ : 0)
                                : std::numeric_limits<uint64_t>::max();
    if (length && *length > room) {
      return errors::Fail(errors::Error::New(Sprintf("a package of %v does not fit on the card: %s", utils::BytesToString(*length), Room())));
    }
    exact_ = length.has_value();
    limit_ = length ? *length : room;
    started_ = true;
    return errors::Ok();
  }

  // Whether the answer's header was taken: what fails from then on is the body.
  bool Started() const { return started_; }

  // Takes n more bytes, before they are written.
  errors::Result<void> Take(size_t n) {
    if (n > limit_ - written_) {
      if (exact_) return errors::Fail(errors::Error::New(Sprintf("the package is longer than the %d bytes announced", limit_)));
      return errors::Fail(errors::Error::New("the package does not fit on the card: " + Room()));
    }
    written_ += n;
    return errors::Ok();
  }

  // At the end of the body: an announced length must have been reached.
  errors::Result<void> Finish() const {
    if (exact_ && written_ != limit_) {
      return errors::Fail(errors::Error::New(Sprintf("the package ended after %d of the %d bytes announced", written_, limit_)));
    }
    return errors::Ok();
  }

 private:
  std::string Room() const {
    return Sprintf("%v free, %v kept free", utils::BytesToString(card_->BytesAvailable), utils::BytesToString(reserve_));
  }

  const std::optional<uint64_t> head_length_;
  const errors::Result<flash::FlashInfo> card_;
  const uint64_t reserve_;
  bool started_ = false;
  bool exact_ = false;
  uint64_t limit_ = 0;
  uint64_t written_ = 0;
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
    std::string code(trim(text.substr(kPrefix.size())));
    // strconv.Atoi: an optional sign and decimal digits, nothing else.
    size_t i = (!code.empty() && (code[0] == '+' || code[0] == '-')) ? 1 : 0;
    bool digits = i < code.size();
    for (size_t k = i; k < code.size(); ++k) digits = digits && code[k] >= '0' && code[k] <= '9';
    if (digits && code.size() - i <= 9) ErrorCode = std::stoi(code);
  }
}

std::string DownloadDirectory(std::string_view disk_location) {
  return files::CleanPath(std::string(disk_location) + "/velmora");
}

std::shared_ptr<PackageManager> NewPackageManager(std::shared_ptr<devicerequester::Requester> requester,
                                                  const Settings& settings) {
  Options o;
  o.LocalDirectory = DownloadDirectory(settings.DiskLocation);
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

errors::Result<http::URL> PackageManager::checkPullAddress(const std::string& pull_address) const {
  auto parsed = http::URL::Parse(pull_address);
  if (!parsed) return errors::Fail(Errorf("failed to parse PullAddress '%v': %w", pull_address, parsed.error()));
  bool allowed = parsed->scheme == "https" || (opts_.AllowInsecurePullAddress && parsed->scheme == "http");
  if (!allowed || parsed->host.empty()) {
    return errors::Fail(Errorf("refusing PullAddress '%v': packages are only downloaded over https", pull_address));
  }
  return parsed;
}

errors::Result<void> PackageManager::DownloadFile(const Context& ctx, const manifest::App& app) {
  logger::Info("downloading ACAP", {logger::String("url", app.PullAddress)});
  // Every check on the address comes before anything touches the network or the card.
  auto parsed = checkPullAddress(app.PullAddress);
  if (!parsed) return errors::Fail(parsed.error());
  auto path = packagePath(app.PullAddress);
  if (!path) return errors::Fail(path.error());

  http::ClientOptions copts;
  copts.timeout = opts_.DownloadLimit;
  copts.transport_options.connect_timeout = opts_.ConnectTimeout;
  copts.transport_options.response_header_timeout = opts_.ResponseHeaderTimeout;
  copts.transport_options.tls.insecure_skip_verify = opts_.AllowInsecurePullAddress;
  // The check follows redirects; the download follows them itself, so that each hop
  // is held to the same rule as the pull address.
  http::Client check_client(copts);
  copts.max_redirects = 0;
  copts.max_body_bytes = kMaxRedirectBody;
  http::Client client(copts);

  const bool check_flash = app.InstallationAction == manifest::InstallationAction::Install;
  std::optional<uint64_t> head_length;
  errors::Result<void> verified;
  if (opts_.VerifyFileForDownload) {
    verified = opts_.VerifyFileForDownload(ctx, check_client, parsed->String(), check_flash);
  } else {
    utils::SpaceSources space = opts_.Space;
    space.download_dir = opts_.LocalDirectory;
    verified = utils::VerifyFileForDownload(ctx, check_client, parsed->String(), check_flash, opts_.Reserve, space,
                                            &head_length);
  }
  if (!verified) return errors::Fail(Errorf("failed to verify file validity before download: %w", verified.error()));

  if (auto made = files::MkdirAll(opts_.LocalDirectory, 0777); !made) {
    return errors::Fail(Errorf("failed to create download file '%v': %w", *path, made.error()));
  }
  int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return errors::Fail(Errorf("failed to create download file '%v': %w", *path, files::PathError("open", *path, errno)));
  }
  files::OpenFile file{fd, *path};
  PackageBound bound(head_length, opts_.Space.disk_space(opts_.LocalDirectory), opts_.Reserve.diskBytes);

  auto [wctx, cancel] = context::WithCancel(ctx);
  errors::Error copy_err;  // why the body was refused or could not be written
  std::string bad_status;
  auto result = [&]() -> errors::Result<void> {
    StallWatchdog watchdog(opts_.StallTimeout, cancel);
    auto on_header = [&](const http::Response& head) -> errors::Result<void> {
      auto fail = [](errors::Error err) { return errors::Result<void>(errors::Fail(err)); };
      // Whatever an error answer carries is not the package: it is not read.
      if (head.status_code != 200) {
        bad_status = head.status;
        return fail(errors::Error::New("bad status: " + bad_status));
      }
      if (auto started = bound.Start(head.content_length); !started) {
        copy_err = started.error();
        return fail(copy_err);
      }
      watchdog.Progress();
      return errors::Ok();
    };
    auto sink = [&](std::string_view chunk) -> errors::Result<void> {
      watchdog.Progress();
      auto taken = bound.Take(chunk.size());
      if (taken) taken = WriteAll(fd, *path, chunk);
      if (!taken) {
        copy_err = taken.error();
        return errors::Fail(copy_err);
      }
      return errors::Ok();
    };
    std::string url = app.PullAddress;
    for (int hop = 0;; ++hop) {
      auto req = http::NewRequest(wctx, "GET", url);
      if (!req) return errors::Fail(Errorf("failed to created request: %w", req.error()));
      req->on_header = on_header;
      req->body_sink = sink;
      auto resp = client.Do(*req);
      if (!bad_status.empty()) return errors::Fail(Errorf("bad status: %s", bad_status));
      if (copy_err) return errors::Fail(Errorf("failed to copy file data to disk: %w", copy_err));
      if (!resp) {
        errors::Error cause = resp.error();
        if (watchdog.Fired()) {
          cause = errors::Error::Wrap(
              "no data received for " + format::DurationString(opts_.StallTimeout) + ": " + cause.What(), cause);
        }
        // Once the header is in, what fails is the copy of the body.
        if (cause.As<http::WhileReadingBody>() || watchdog.Fired() || bound.Started()) {
          return errors::Fail(Errorf("failed to copy file data to disk: %w", cause));
        }
        return errors::Fail(Errorf("failed to perform request: %w", cause));
      }
      int code = resp->status_code;
      std::string location = resp->header.Get("Location");
      if ((code == 301 || code == 302 || code == 303 || code == 307 || code == 308) && !location.empty()) {
        if (hop + 1 > kMaxRedirects) {
          return errors::Fail(Errorf("failed to perform request: %w",
                                     errors::Error::New(Sprintf("stopped after %d redirects", kMaxRedirects))));
        }
        auto next = req->url.Resolve(location);
        if (!next) return errors::Fail(Errorf("failed to perform request: %w", next.error()));
        auto checked = checkPullAddress(next->String());
        if (!checked) return errors::Fail(Errorf("failed to perform request: %w", checked.error()));
        url = next->String();
        continue;
      }
      if (code != 200) return errors::Fail(Errorf("bad status: %s", resp->status));
      if (auto done = bound.Finish(); !done) return errors::Fail(Errorf("failed to copy file data to disk: %w", done.error()));
      return errors::Ok();
    }
  }();
  cancel();
  util::CloseOrLog(file, "PackageManager.DownloadFile");
  if (!result && ::unlink(path->c_str()) != 0 && errno != ENOENT) {
    logger::Warn("failed to remove partial download", {logger::String("path", *path),
                                                       logger::Err(files::PathError("remove", *path, errno))});
  }
  return result;
}

errors::Result<void> PackageManager::LoadLocally(const Context& ctx, const std::string& pull_address) {
  auto checked = packagePath(pull_address);
  if (!checked) return errors::Fail(checked.error());
  const std::string path = *checked;
  logger::Debug("attempting to deploy", {logger::String("path", path)});

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) return errors::Fail(Errorf("failed to locate downloaded package at %v", path));
    return errors::Fail(Errorf("failed to read details of downloaded package %v: %w", path, files::PathError("stat", path, e)));
  }
  logger::Debug("loading ACAP locally",
                {logger::String("path", path), logger::String("size", utils::BytesToString(static_cast<int64_t>(st.st_size)))});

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

  auto digest = FileSHA256(path);
  if (!digest) return errors::Fail(Errorf("failed to install new version of acap %w", digest.error()));
  logger::Info("uploading ACAP package", {logger::String("path", path), logger::String("sha256", *digest)});

  TextUploadResponse answer;
  auto target = devicerequester::Target::Text([&answer](std::string_view body) { answer.Callback(body); });
  auto reply = opts_.Requester->Request(ctx, vapix::kApplicationsUpload.Method,
                                        opts_.Requester->URL({std::string(vapix::kApplicationsUpload.Path)}),
                                        interface_options::FormDataFromFile(path), target);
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
