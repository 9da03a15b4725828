// The handlers of the status routes: each gathers one section of the status page
// and answers {"data": ..., "status": <summary>, "code": <status>}.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "lib/platform/http/http.h"
#include "src/infrastructure/status/status.h"
#include "src/infrastructure/utils/device_info.h"
#include "src/interface/claims/claims.h"
#include "src/interface/devicerequester/devicerequester.h"
#include "src/interface/identity/identity.h"
#include "src/jobmonitor/job_monitor.h"

namespace vexo::controller {

class DeviceStatusController {
 public:
  DeviceStatusController(std::shared_ptr<claims::Gatherer> claimCheck,
                         std::shared_ptr<devicerequester::Requester> requester,
                         std::optional<utils::BasicDeviceInformation> basicDeviceInfo,
                         std::shared_ptr<jobmonitor::Broker> jobBroker, status::Sources sources);

  // Hands over the device certificate handler; the identity route answers 503
  // until then. Safe while requests are served.
  void SetAuthHandle(std::shared_ptr<identity::Auth> auth);

  void deviceInfoHandler(http::ResponseWriter& w, http::Request& req);
  void hardwareInfoHandler(http::ResponseWriter& w, http::Request& req);
  void networkInfoHandler(http::ResponseWriter& w, http::Request& req);
  void identityInfoHandler(http::ResponseWriter& w, http::Request& req);
  void servicesInfoHandler(http::ResponseWriter& w, http::Request& req);
  void recordingsInfoHandler(http::ResponseWriter& w, http::Request& req);
  void jobsInfoHandler(http::ResponseWriter& w, http::Request& req);

 private:
  std::shared_ptr<identity::Auth> authHandle() const;

  std::shared_ptr<claims::Gatherer> onboarding_;
  std::shared_ptr<devicerequester::Requester> requester_;
  std::optional<utils::BasicDeviceInformation> basicDeviceInfo_;
  std::shared_ptr<jobmonitor::Broker> jobBroker_;
  status::Sources sources_;
  mutable std::mutex authMu_;  // guards authHandle_
  std::shared_ptr<identity::Auth> authHandle_;
};

}  // namespace vexo::controller
