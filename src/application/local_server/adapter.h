// The local status server as a service of the agent: started first, before
// onboarding, with the diagnostics routes and the log handlers; handed the
// device's certificate once onboarded; closed first at shutdown.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "src/application/lifecycle/service.h"
#include "src/controller/server.h"
#include "src/infrastructure/config/channel/channel.h"
#include "src/infrastructure/diagnostics/diagnostics.h"
#include "src/infrastructure/status/status.h"
#include "src/storage/storage.h"

namespace vexo::local_server {

class LocalServerService : public lifecycle::LocalServer {
 public:
  struct Options {
    std::string ListenAddr;
    std::string HTTPSListenAddr;
    bool EnableHTTPSSupport = false;
    bool HTTPEnabled = false;
    bool HTTPSEnabled = false;
    std::string TLSCertPath;
    std::string TLSKeyPath;
    std::string FlashRoot;
    infrastructure_diagnostics::Options Diagnostics;  // the diagnostics routes' checks
    bool EnableStatusPageLogs = false;
    double RateLimit = 0;
    int RateBurst = 0;
    storage::FlashPermissions FlashPermissions;
    status::Settings Status;  // the status page's lists, links and thresholds
    // Whether the camera's own web server answers HTTPS only (asked with HTTPS
    // support when both listeners are on: the plain one is then left off).
    std::function<bool()> CameraWebServerIsHTTPSOnly;
  };
  LocalServerService(Options o, std::shared_ptr<channel::RecordingStore> recordings);

  std::string Name() const override { return "local server"; }
  Result<void> Start(const lifecycle::Local& l) override;
  Result<void> Stop(const Context& ctx) override;
  std::string ListeningAddress() const override;
  std::tuple<std::string, bool, bool> StatusListenerAddr() const override;
  void SetAuthHandle(std::shared_ptr<identity::Auth> auth) override;

 private:
  Result<void> start(const lifecycle::Local& l);

  const Options o_;
  const std::shared_ptr<channel::RecordingStore> recordings_;
  std::unique_ptr<controller::Server> s_;
};

}  // namespace vexo::local_server
