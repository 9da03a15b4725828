// The cloud requester of the tests that talk to the cloud double as the global
// registry or the device proxy: a requester of the agent's own at the double's
// address, whose tokens the given key handler signs for the device id of the
// moment (no token without a key handler).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "src/infrastructure/requester/cloud_requester.h"

namespace vexo::rigs {

inline std::shared_ptr<requester::CloudRequester> CloudRequester(const std::string& url,
                                                                 std::shared_ptr<identity::KeyHandler> keys = nullptr,
                                                                 identity::DeviceIDSource deviceID = {},
                                                                 std::chrono::seconds timeout = std::chrono::seconds(20)) {
  config::BackendConfig cfg;
  cfg.URL = *http::URL::Parse(url);
  cfg.Timeout = timeout;
  cfg.KeyHandler = std::move(keys);
  cfg.DeviceID = std::move(deviceID);
  return *requester::NewCloudRequester(std::move(cfg));
}

}  // namespace vexo::rigs
