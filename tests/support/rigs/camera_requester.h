// The camera requester of the tests that talk to the camera double: a requester of
// the agent's own (Digest on a kept-alive loopback connection) at the double's
// address, with one user's credentials or none.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "src/infrastructure/requester/requester.h"

namespace vexo::rigs {

struct CameraLogin {
  std::chrono::seconds timeout{10};
  // No user: the requester sends no credentials.
  std::string user{};
  std::string password{};
};

inline std::shared_ptr<requester::Requester> CameraRequester(const std::string& url, CameraLogin login = {}) {
  config::BackendConfig cfg;
  cfg.URL = *http::URL::Parse(url);
  cfg.Timeout = login.timeout;
  if (!login.user.empty()) {
    cfg.SecretFunc = [user = login.user, password = login.password](
                         const Context&) -> errors::Result<secrets::UserIdentitySecrets> {
      return secrets::UserIdentitySecrets{user, password};
    };
  }
  auto r = requester::NewRequester(std::move(cfg));
  EXPECT_TRUE(r) << r.error().What();
  return r ? *r : nullptr;
}

}  // namespace vexo::rigs
