/*
 * Runs the controller's HTTP server as a lifecycle service. Start picks the listeners, gathers the
 * settings, the local values and the status, diagnostics and log handlers into one config, and
 * hands that to the controller. The server is stored in s_ only on success, and the other methods
 * forward to it or return an empty result while it is null.
 */
#include "src/application/local_server/adapter.h"

#include "lib/platform/format/format.h"
#include "src/controller/diagnostics_routes.h"
#include "src/controller/log_files.h"
#include "src/infrastructure/recordings/recordings.h"
#include "src/logger/logger.h"

namespace vexo::local_server {

LocalServerService::LocalServerService(Options o, std::shared_ptr<channel::RecordingStore> recordings)
    : o_(std::move(o)), recordings_(std::move(recordings)) {}

Result<void> LocalServerService::Start(const lifecycle::Local& l) {
  auto r = start(l);
  if (!r) {
    Error err = Errorf("error creating server: %v", r.error());
    logger::Error("failed to start Public UI API", {logger::Err(err)});
    return errors::Fail(err);
  }
  return r;
}

// After a failed start s_ is still null, so stopping then succeeds without doing anything.
Result<void> LocalServerService::Stop(const Context& ctx) { return s_ ? s_->Shutdown(ctx) : errors::Ok(); }

std::string LocalServerService::ListeningAddress() const { return s_ ? s_->ListeningAddress() : std::string(); }

std::tuple<std::string, bool, bool> LocalServerService::StatusListenerAddr() const {
  return s_ ? s_->StatusListenerAddr() : std::tuple<std::string, bool, bool>{};
}

void LocalServerService::SetAuthHandle(std::shared_ptr<identity::Auth> auth) {
  if (s_) s_->SetAuthHandler(std::move(auth));
}

Result<void> LocalServerService::start(const lifecycle::Local& l) {
  bool httpOn = true;
  bool httpsOn = false;
  // Without HTTPS support both switches are ignored: even HTTPEnabled = false leaves plain HTTP on
  // and HTTPS off.
  if (o_.EnableHTTPSSupport) {
    httpOn = o_.HTTPEnabled;
    httpsOn = o_.HTTPSEnabled;
    // The camera is asked last, and only when both listeners are wanted. With HTTPS alone or plain
    // HTTP alone its answer could not change the choice, and turning off the sole plain listener
    // would leave none.
    if (httpOn && httpsOn && o_.CameraWebServerIsHTTPSOnly && o_.CameraWebServerIsHTTPSOnly()) {
      logger::Info("camera web server is HTTPS-only; disabling vexo plain-HTTP listener",
                   {logger::String("address", o_.ListenAddr)});
      httpOn = false;
    }
  }
  controller::ServerConfig sc;
  sc.ListenAddr = o_.ListenAddr;
  sc.HTTPSListenAddr = o_.HTTPSListenAddr;
  sc.HTTPEnabled = httpOn;
  sc.HTTPSEnabled = httpsOn;
  sc.TLSCertPath = o_.TLSCertPath;
  sc.TLSKeyPath = o_.TLSKeyPath;
  sc.FlashRoot = o_.FlashRoot;
  sc.EnableHTTPSSupport = o_.EnableHTTPSSupport;
  sc.EnableStatusPageLogs = o_.EnableStatusPageLogs;
  sc.RateLimit = o_.RateLimit;
  sc.RateBurst = o_.RateBurst;
  sc.FlashPermissions = o_.FlashPermissions;
  // Without an onboarding object these two fields keep their default values.
  if (l.onboarding) {
    sc.ClaimCheck = l.onboarding->ClaimCheck();
    sc.DeviceKeyHandler = l.onboarding->DeviceKeyHandler();
  }
  sc.Req = l.camera;
  // The record is copied, so the config holds its own; both pointers are tested because either may
  // be null.
  if (l.info && l.info->record) sc.BasicDeviceInfo = *l.info->record;
  sc.JobBroker = l.jobBroker;
  // Starts from the system's sources and then sets the ones tied to this device, its recordings
  // and its settings.
  status::Sources sources = status::SystemSources();
  sources.DeviceID = lifecycle::DeviceIDOf(l.identity);
  sources.recordings = recordings::Camera();
  sources.recordingConfigs = recordings_;
  sources.settings = o_.Status;

  sc.StatusSources = std::move(sources);
  controller::MountDiagnostics(sc.Diagnostics,
                               std::make_shared<controller::DeviceDiagnosticsController>(l.camera, o_.Diagnostics));
  // The log handlers are the tunnel's own.
  sc.Logs.changeLogLevel = controller::LogLevelHandler();
  sc.Logs.getLogs = controller::LogsHandler();
  sc.Logs.getLogFile = controller::LogFileHandler();
  // The config is moved away here, so every field has to be filled in before this call.
  auto s = controller::startServer(std::move(sc));
  if (!s) return errors::Fail(s.error());
  s_ = std::move(*s);
  return errors::Ok();
}

}  // namespace vexo::local_server
