// Construction and initialisation. `New` and `init` run on the main task; the
// SD card (src/application/card), started at the end of `init`, runs beside
// `Run` and shares the camera requester, the passphrase keeper, the job broker
// and the back-off.
#include "src/application/application.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "lib/camlib/vapix/operations.h"
#include "lib/platform/files/files.h"
#include "lib/platform/format/duration.h"
#include "lib/platform/format/format.h"
#include "src/application/exit.h"
#include "src/infrastructure/config/channel/channel.h"
#include "src/infrastructure/config/config.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/infrastructure/config/device/device_config.h"
#include "src/jobmonitor/job_monitor.h"
#include "src/logger/logger.h"

namespace vexo::application {

namespace {

// Creates (or truncates) an empty marker file with mode 0666.
Result<void> CreateMarker(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errors::Fail(Errorf("open %s: %s", path, std::strerror(errno)));
  ::fchmod(fd, 0666);
  if (::fsync(fd) != 0 || ::close(fd) != 0) return errors::Fail(Errorf("close %s: %s", path, std::strerror(errno)));
  return errors::Ok();
}

}  // namespace

const utils::RetryConfig& dmsRetryConfig() {
  static const utils::RetryConfig cfg{
      .MaxRetries = 10,
      .RetryDelay = std::chrono::seconds(1),
      .RetryableErrors = {"any"},
      .Timeout = std::chrono::seconds(10),
      // A busy DMS's longer Retry-After is waited by the caller's own retry
      // (the next onboarding pass, the background publish), never inside this
      // series, so start-up is held no longer than the series itself.
      .EndOnLongerRetryAfter = true,
  };
  return cfg;
}

Application::Application(Options opts)
    : runtime_(runtime::Runtime::Default()),
      opts_(std::move(opts)),
      parts_(opts_.components ? std::move(*opts_.components) : DefaultComponents(opts_.settings)),
      backoff_(std::make_shared<backoff::Backoff>(opts_.backoffInitial, opts_.backoffMax)) {}

Application::~Application() {
  // A start-up that failed leaves tasks running; end them before the members
  // they use are destroyed (the supervisor then joins them).
  if (cancelFunc_) cancelFunc_();
  {
    auto [c, cancel] = context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    (void)parts_.services->Stop(c);
    cancel();
  }
  // A task that does not end would keep the process alive for ever, and exiting
  // around it would let it touch destroyed objects: the join is bounded by the
  // process's one exit bound, after which the process ends at once, without
  // running any destructor.
  WaitWithinExitBound(ShutdownBound(opts_.shutdownTimeout), [this] { tasks_.Join(); });
}

Result<std::unique_ptr<Application>> Application::New(Options opts) {
  // The application with its components (the diagnostics manager among the
  // services, empty until onboarding opens it), the default recording
  // configuration over their channel stores, and the job broker.
  std::unique_ptr<Application> app(new Application(std::move(opts)));
  app->defaultConfig_ = device::DefaultRecordingProfile(app->parts_.channels);
  app->jobBroker_ = jobmonitor::NewBroker();
  // Then init, whose error ends start-up.
  if (auto r = app->init(); !r) return errors::Fail(r.error());
  return app;
}

void Application::spawn(std::string name, std::function<void()> fn) { tasks_.Go(std::move(name), std::move(fn)); }

Local Application::local() {
  Local l;
  l.ctx = ctx_;
  l.camera = deviceRequester_;
  l.noAuth = deviceRequesterNoAuth_;
  l.profileLock = &profileLock_;
  l.info = basicDeviceInfo_;
  l.identity = identity_;
  l.defaultConfig = defaultConfig_;
  l.capabilities = capabilities_;
  l.onboarding = onboarding_;
  l.users = users_;
  l.jobBroker = jobBroker_;
  l.storage = storage_;
  l.backoff = backoff_;
  l.spawn = [this](std::string name, std::function<void()> fn) { spawn(std::move(name), std::move(fn)); };
  return l;
}

Result<void> Application::init() {
  // The application context.
  std::tie(ctx_, cancelFunc_) = context::WithCancel(Context::Background());
  // The device: the requesters, the device users, the passphrase keeper and the
  // device's facts.
  if (auto r = buildDevice(); !r) return r;
  // The camera settings: capabilities and the compatibility report.
  buildCameraSettings();
  // Camera and storage permissions; a failure is logged and start-up goes on.
  if (auto r = allowRootApps(ctx_); !r) logger::Error("failed to enable AllowRootApps", {logger::Err(r.error())});
  if (auto r = ensureStoragePermissions(ctx_); !r) {
    logger::Error("failed to ensure storage permissions", {logger::Err(r.error())});
  }
  if (auto r = ensureVexoFlashPermissions(); !r) {
    logger::Error("failed to ensure root vexo flash permissions", {logger::Err(r.error())});
  }
  // The migrations of files left by earlier versions.
  parts_.device->MigrationExecute(opts_.packageDataDir);
  // The first-run defaults (DNS, NTP, retention), once per device.
  if (auto r = applyFirstRunDefaults(); !r) return r;
  // The onboarding coordinator.
  auto onboarding = parts_.onboarding->CreateOnboarding(identity_);
  if (!onboarding) return errors::Fail(Errorf("failed to create onboarding app %w", onboarding.error()));
  onboarding_ = *onboarding;
  // The SD card's set-up, in the background.
  return parts_.services->Start(Stage::Init, local());
}

Result<void> Application::buildDevice() {
  Requesters& g = *parts_.device;
  // The device's identity, read once here: the registration's id (the serial
  // follows with the device information).
  identity_->Registered(g.ReadDeviceID());
  // The global-registry requester.
  auto gr = g.NewRegistryRequester(identity_);
  if (!gr) return errors::Fail(Errorf("error creating global registration: %w", gr.error()));
  grRequester_ = *gr;

  // The device-user manager.
  auto users = g.NewDeviceUsers(ctx_, grRequester_, identity_);
  if (!users) return errors::Fail(Errorf("failed to create identity manager: %w", users.error()));
  users_ = *users;

  // The camera requester from the root user (it is also the manager's requester).
  auto camera = users_->NewCameraRequester();
  if (!camera) return errors::Fail(Errorf("failed to create device requester: %w", camera.error()));
  deviceRequester_ = *camera;

  // A first user sync.
  if (auto r = users_->SyncUsers(); !r) {
    logger::Warn("failed to sync users, will retry", {logger::Err(r.error())});
  }

  // The requester without credentials.
  auto noAuth = g.NewDeviceRequesterNoAuth();
  if (!noAuth) return errors::Fail(Errorf("failed to create device requester without auth: %w", noAuth.error()));
  deviceRequesterNoAuth_ = *noAuth;

  // The passphrase keeper and the disk set-up over it.
  storage_ = parts_.storage->NewStorage(deviceRequester_, grRequester_, jobBroker_, identity_);

  // The basic device information.
  if (auto info = g.GetBasicDeviceInformation(ctx_, deviceRequester_, deviceRequesterNoAuth_); info) {
    basicDeviceInfo_ = *info;
  } else {
    logger::Warn("failed to get basic device information", {logger::Err(info.error())});
  }

  if (basicDeviceInfo_) identity_->SetSerialNumber(basicDeviceInfo_->SerialNumber);
  return errors::Ok();
}

void Application::buildCameraSettings() {
  // API discovery and the capabilities manager with its first read.
  capabilities_ = parts_.camera->NewCapabilities(local());
  // The compatibility report (logged only).
  parts_.camera->CompatibilityCheck(local());
}

Result<void> Application::applyFirstRunDefaults() {
  auto initialised = previousSetup();
  if (!initialised) return errors::Fail(Errorf("failed to read local data file directory %w", initialised.error()));
  if (*initialised) return errors::Ok();
  logger::Info("device not initialized, setting defaults");
  if (auto r = setDNSServers(ctx_, deviceRequester_); !r) {
    logger::Warn("failed to set DNS servers", {logger::Err(r.error())});
  }
  if (auto r = setNTPServers(ctx_, deviceRequester_); !r) {
    logger::Warn("failed to set NTP servers", {logger::Err(r.error())});
  }
  if (auto r = storage_->SetMaxAgeDefault(ctx_, "30"); !r) {
    logger::Warn("failed to set local retention time", {logger::Err(r.error())});
  }
  if (auto r = createPreviousSetupFile(); !r) {
    logger::Warn("failed to create setup marker file", {logger::Err(r.error())});
  }
  return errors::Ok();
}

Result<bool> Application::previousSetup() {
  struct stat st;
  if (::stat(kFirstRunMarker, &st) == 0) return true;
  if (errno == ENOENT) return false;
  return errors::Fail(Errorf("stat %s: %s", kFirstRunMarker, std::strerror(errno)));
}

Result<void> Application::createPreviousSetupFile() {
  if (auto r = CreateMarker(kFirstRunMarker); !r) return errors::Fail(Errorf("failed to create setup file %w", r.error()));
  return errors::Ok();
}

bool Application::isDMSRegistered() {
  struct stat st;
  return ::stat(files::JoinPath(opts_.settings.FlashLocation, kDMSMarker).c_str(), &st) == 0;
}

Result<void> Application::markDMSRegistered() {
  if (auto r = CreateMarker(files::JoinPath(opts_.settings.FlashLocation, kDMSMarker)); !r) {
    return errors::Fail(Errorf("failed to create DMS registered marker file: %w", r.error()));
  }
  return errors::Ok();
}

Result<void> Application::setDNSServers(const Context& ctx, RequesterPtr camera) {
  auto current = parts_.camera->GetDNSServers(ctx, camera);
  if (!current) return errors::Fail(current.error());
  const std::string& want = opts_.settings.DNSServer;
  std::vector<std::string> servers = *current;
  if (std::find(servers.begin(), servers.end(), want) == servers.end()) {
    servers.insert(servers.begin(), want);
    if (servers.size() > 3) servers.resize(3);
  }
  logger::Info("setting DNS servers", {logger::Strings("servers", servers)});
  return parts_.camera->SetDNSServer(ctx, camera, servers);
}

Result<void> Application::setNTPServers(const Context& ctx, RequesterPtr camera) {
  auto current = parts_.camera->GetNTPServers(ctx, camera);
  if (!current) return errors::Fail(current.error());
  const std::vector<std::string>& configured = opts_.settings.NtpServers.List;
  std::vector<std::string> servers;
  if (current->size() >= 2) {
    logger::Debug("NTP server already configured, skipping", {logger::Strings("servers", *current)});
    return errors::Ok();
  }
  if (current->size() == 1) {
    const std::string& only = current->front();
    for (const auto& s : configured) {
      if (s != only) {
        servers.push_back(s);
        break;
      }
    }
    servers.push_back(only);
  } else {
    servers = configured;
  }
  logger::Info("setting NTP servers", {logger::Strings("servers", servers)});
  return parts_.camera->SetNTPServers(ctx, camera, servers);
}

Result<void> Application::allowRootApps(const Context& ctx) {
  if (basicDeviceInfo_ && !basicDeviceInfo_->Version.empty() && basicDeviceInfo_->Version.rfind("11.", 0) != 0) {
    return errors::Ok();
  }
  const std::string url =
      deviceRequester_->URL({std::string(vapix::kApplicationsConfig.Path)}) + "?action=set&name=AllowRoot&value=true";
  std::string body;
  auto reply = deviceRequester_->Request(ctx, vapix::kApplicationsConfig.Method, url, std::nullopt,
                                         devicerequester::Target::Raw(&body).OnlyStatus(200));
  if (reply.Unbuilt) {
    return errors::Fail(
        Errorf("[allowRootApps]failed to create request to set AllowRoot application setting: %w", reply.Cause()));
  }
  if (devicerequester::UnexpectedStatus(reply)) {
    return errors::Fail(errors::Error::New("[allowRootApps] failed to set AllowRoot application setting"));
  }
  if (reply.Err) {
    return errors::Fail(Errorf("[allowRootApps]failed to set AllowRoot application setting: %w", reply.Cause()));
  }
  logger::Info("AllowRootApps enabled");
  return errors::Ok();
}

Result<void> Application::ensureStoragePermissions(const Context& ctx) {
  const std::string url =
      deviceRequester_->URL({std::string(vapix::kParam.Path)}) + "?action=update&Storage.S0.MountPointPermissions=0771";
  std::string body;
  auto reply = deviceRequester_->Request(ctx, vapix::kParam.Method, url, std::nullopt,
                                         devicerequester::Target::Raw(&body).OnlyStatus(200));
  if (reply.Unbuilt) {
    return errors::Fail(Errorf(
        "[ensureStoragePermissions] failed to create request to set Storage.S0.MountPointPermissions: %w",
        reply.Cause()));
  }
  if (devicerequester::UnexpectedStatus(reply)) {
    return errors::Fail(
        errors::Error::New("[ensureStoragePermissions] failed to set Storage.S0.MountPointPermissions"));
  }
  if (reply.Err) {
    return errors::Fail(
        Errorf("[ensureStoragePermissions] failed to set Storage.S0.MountPointPermissions: %w", reply.Cause()));
  }
  logger::Info("storage mount point permissions set");
  return errors::Ok();
}

Result<void> Application::ensureVexoFlashPermissions() {
  for (const std::string& dir : {opts_.packageDir, opts_.packageDataDir}) {
    if (::chmod(dir.c_str(), 0777) != 0) {
      const std::string cause = std::string("chmod ") + dir + ": " + std::strerror(errno);
      return errors::Fail(Errorf("[ensureVexoFlashPermissions] error changing permission of folder %s: %w", dir,
                                 errors::Error::New(cause)));
    }
  }
  return errors::Ok();
}

}  // namespace vexo::application
