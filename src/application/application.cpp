// Construction and initialisation. `New` and `init` run on the main task; the
// SD-card set-up task started at the end of `init` runs beside `Run` and shares
// the camera requester, the passphrase keeper, the job broker and the back-off.
#include "src/application/application.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "lib/platform/files/files.h"
#include "lib/platform/format/duration.h"
#include "lib/platform/format/format.h"
#include "src/infrastructure/config/channel/channel.h"
#include "src/logger/logger.h"

namespace vexo::application {

namespace {

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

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
  };
  return cfg;
}

Application::Options Application::OptionsFromEnvironment() {
  Options o;
  if (const char* v = std::getenv("VEXO_TEST_STARTUP_BACKOFF"); v != nullptr && *v != '\0') {
    if (auto d = format::ParseDuration(v); d && *d > Backoff::Duration(0)) o.backoffInitial = *d;
  }
  return o;
}

Application::Application(Options opts)
    : runtime_(runtime::Runtime::Default()),
      opts_(std::move(opts)),
      factory_(std::move(opts_.factory)),
      backoff_(opts_.backoffInitial, opts_.backoffMax) {}

Application::~Application() {
  // A start-up that failed leaves tasks running; end them before the members
  // they use are destroyed (the supervisor then joins them).
  if (cancelFunc_) cancelFunc_();
  {
    std::lock_guard lk(privateServerMu_);
    if (privateServer_) (void)privateServer_->Close(Context::Background());
  }
  if (diagnosticsManagement_) {
    auto [c, cancel] = context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    (void)diagnosticsManagement_->Close(c);
    cancel();
  }
  // A task that does not end would keep the process alive for ever, and exiting
  // around it would let it touch destroyed objects: after the bound the process
  // ends at once, without running any destructor.
  auto [joined, markJoined] = context::WithCancel(Context::Background());
  std::thread watchdog([joined = joined, limit = opts_.shutdownTimeout] {
    if (joined.WaitFor(limit)) return;
    logger::Error("background tasks did not end in time, exiting");
    std::_Exit(1);
  });
  tasks_.Join();
  markJoined();
  watchdog.join();
}

Result<std::unique_ptr<Application>> Application::New() { return New(OptionsFromEnvironment()); }

Result<std::unique_ptr<Application>> Application::New(Options opts) {
  // 1. The default recording configuration.
  auto defaultConfig = device::DefaultRecordingProfile();
  // 2.-3. The job broker, the empty diagnostics manager and the application.
  std::unique_ptr<Application> app(new Application(std::move(opts)));
  if (!app->factory_) app->factory_ = DefaultFactory();
  app->defaultConfig_ = std::move(defaultConfig);
  app->jobBroker_ = jobmonitor::NewBroker();
  app->diagnosticsManagement_ = app->factory_->NewDiagnostics();
  // 4. init.
  if (auto r = app->init(); !r) return errors::Fail(r.error());
  return app;
}

void Application::spawn(std::string name, std::function<void()> fn) { tasks_.Go(std::move(name), std::move(fn)); }

Spawn Application::spawner() {
  return [this](std::string name, std::function<void()> fn) { spawn(std::move(name), std::move(fn)); };
}

Result<void> Application::init() {
  const config::Config& cfg = config::Get();
  Factory& f = *factory_;

  // 1. The application context.
  std::tie(ctx_, cancelFunc_) = context::WithCancel(Context::Background());

  // 2. The global-registry requester.
  auto gr = f.GlobalRegistrationRequest();
  if (!gr) return errors::Fail(Errorf("error creating global registration: %w", gr.error()));
  grRequester_ = *gr;

  // 3. The device-user manager.
  auto users = f.NewIdentityManagement(ctx_, grRequester_, spawner());
  if (!users) return errors::Fail(Errorf("failed to create identity manager: %w", users.error()));
  IdentityManagement = *users;

  // 4. The camera requester from the root user (it is also the manager's requester).
  auto camera = f.NewDeviceRequester(*IdentityManagement);
  if (!camera) return errors::Fail(Errorf("failed to create device requester: %w", camera.error()));
  deviceRequester_ = *camera;

  // 5. A first user sync.
  if (auto r = IdentityManagement->SyncUsers(); !r) {
    logger::Warn("failed to sync users, will retry", {logger::Err(r.error())});
  }

  // 6. The requester without credentials.
  auto noAuth = f.NewDeviceRequesterNoAuth();
  if (!noAuth) return errors::Fail(Errorf("failed to create device requester without auth: %w", noAuth.error()));
  deviceRequesterNoAuth_ = *noAuth;

  // 7. The passphrase keeper.
  passphraseManager_ = f.NewPassphraseManager(deviceRequester_, grRequester_);

  // 8. The basic device information.
  if (auto info = f.GetBasicDeviceInformation(ctx_, deviceRequester_, deviceRequesterNoAuth_); info) {
    basicDeviceInfo_ = *info;
  } else {
    logger::Warn("failed to get basic device information", {logger::Err(info.error())});
  }

  // 9.-10. API discovery and the capabilities manager with its first read.
  capabilitiesManager_ = f.NewCapabilities(ctx_, deviceRequester_, profileLock_);

  // 11. The compatibility report (logged only).
  f.CompatibilityCheck(ctx_, deviceRequester_, basicDeviceInfo_);

  // 12.-14. Camera and storage permissions.
  if (auto r = allowRootApps(ctx_); !r) logger::Error("failed to enable AllowRootApps", {logger::Err(r.error())});
  if (auto r = ensureStoragePermissions(ctx_); !r) {
    logger::Error("failed to ensure storage permissions", {logger::Err(r.error())});
  }
  if (auto r = ensureVexoFlashPermissions(); !r) {
    logger::Error("failed to ensure root vexo flash permissions", {logger::Err(r.error())});
  }

  // 15. Migrations.
  f.MigrationExecute();

  // 16. First-run defaults.
  auto initialised = previousSetup();
  if (!initialised) return errors::Fail(Errorf("failed to read local data file directory %w", initialised.error()));
  if (!*initialised) {
    logger::Info("device not initialized, setting defaults");
    if (auto r = setDNSServers(ctx_, deviceRequester_); !r) {
      logger::Warn("failed to set DNS servers", {logger::Err(r.error())});
    }
    if (auto r = setNTPServers(ctx_, deviceRequester_); !r) {
      logger::Warn("failed to set NTP servers", {logger::Err(r.error())});
    }
    disk_ = f.NewDisk(deviceRequester_, passphraseManager_, jobBroker_);
    if (auto r = disk_->SetMaxAgeDefault(ctx_, "30"); !r) {
      logger::Warn("failed to set local retention time", {logger::Err(r.error())});
    }
    if (auto r = createPreviousSetupFile(); !r) {
      logger::Warn("failed to create setup marker file", {logger::Err(r.error())});
    }
  }
  (void)cfg;

  // 17. The onboarding coordinator.
  auto onboarding = f.CreateOnboarding();
  if (!onboarding) return errors::Fail(Errorf("failed to create onboarding app %w", onboarding.error()));
  onboardingApp_ = *onboarding;

  // 18. The SD-card set-up in the background.
  if (!disk_) disk_ = f.NewDisk(deviceRequester_, passphraseManager_, jobBroker_);
  diskSetup_ = task::Repeat(runtime_, nullptr, ctx_, "disk-setup", {}, [this](const Context&) { return diskSetupStep(); });
  return errors::Ok();
}

std::chrono::nanoseconds Application::diskSetupStep() {
  auto r = disk_->EnsureDiskSetup(ctx_);
  if (r) return task::kDone;
  if (disk_->IsNoSDCardDetected(r.error())) {
    logger::Warn("unable to format SD card", {logger::Err(r.error())});
    return task::kDone;
  }
  const Backoff::Duration wait = backoff_.NextBackOff();
  logger::Error("error setting up disk", {logger::Err(r.error()), logger::Duration("retryIn", wait)});
  return std::chrono::duration_cast<std::chrono::nanoseconds>(wait);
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
  return ::stat(Join(config::Get().FlashLocation, kDMSMarker).c_str(), &st) == 0;
}

Result<void> Application::markDMSRegistered() {
  if (auto r = CreateMarker(Join(config::Get().FlashLocation, kDMSMarker)); !r) {
    return errors::Fail(Errorf("failed to create DMS registered marker file: %w", r.error()));
  }
  return errors::Ok();
}

Result<void> Application::setDNSServers(const Context& ctx, RequesterPtr camera) {
  auto current = factory_->GetDNSServers(ctx, camera);
  if (!current) return errors::Fail(current.error());
  const std::string& want = config::Get().DNSServer;
  std::vector<std::string> servers = *current;
  if (std::find(servers.begin(), servers.end(), want) == servers.end()) {
    servers.insert(servers.begin(), want);
    if (servers.size() > 3) servers.resize(3);
  }
  logger::Info("setting DNS servers", {logger::Strings("servers", servers)});
  return factory_->SetDNSServer(ctx, camera, servers);
}

Result<void> Application::setNTPServers(const Context& ctx, RequesterPtr camera) {
  auto current = factory_->GetNTPServers(ctx, camera);
  if (!current) return errors::Fail(current.error());
  const std::vector<std::string>& configured = config::Get().NtpServers.List;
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
  return factory_->SetNTPServers(ctx, camera, servers);
}

Result<void> Application::allowRootApps(const Context& ctx) {
  if (basicDeviceInfo_ && !basicDeviceInfo_->Version.empty() && basicDeviceInfo_->Version.rfind("11.", 0) != 0) {
    return errors::Ok();
  }
  const std::string url =
      deviceRequester_->URL({"/axis-cgi/applications/config.cgi"}) + "?action=set&name=AllowRoot&value=true";
  auto req = deviceRequester_->NewRequest(ctx, "GET", url, std::nullopt);
  if (!req) {
    return errors::Fail(
        Errorf("[allowRootApps]failed to create request to set AllowRoot application setting: %w", req.error()));
  }
  auto resp = deviceRequester_->Do(*req);
  if (!resp) return errors::Fail(Errorf("[allowRootApps]failed to set AllowRoot application setting: %w", resp.error()));
  if (resp->status_code != 200) {
    return errors::Fail(errors::Error::New("[allowRootApps] failed to set AllowRoot application setting"));
  }
  logger::Info("AllowRootApps enabled");
  return errors::Ok();
}

Result<void> Application::ensureStoragePermissions(const Context& ctx) {
  const std::string url =
      deviceRequester_->URL({"/axis-cgi/param.cgi"}) + "?action=update&Storage.S0.MountPointPermissions=0771";
  auto req = deviceRequester_->NewRequest(ctx, "GET", url, std::nullopt);
  if (!req) {
    return errors::Fail(Errorf(
        "[ensureStoragePermissions] failed to create request to set Storage.S0.MountPointPermissions: %w", req.error()));
  }
  auto resp = deviceRequester_->Do(*req);
  if (!resp) {
    return errors::Fail(
        Errorf("[ensureStoragePermissions] failed to set Storage.S0.MountPointPermissions: %w", resp.error()));
  }
  if (resp->status_code != 200) {
    return errors::Fail(
        errors::Error::New("[ensureStoragePermissions] failed to set Storage.S0.MountPointPermissions"));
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
