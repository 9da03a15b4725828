// The password probe: does the camera accept these credentials?
#pragma once

#include <string>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"

namespace vexo::identitymanager {

// How the camera is reached: its address for the device accounts (Digest), the
// address of its service account (Basic), and the transport of both.
struct CameraAccess {
  std::string DeviceURL;            // DEVICE_URL; parsed on use
  http::URL DynamicUserURL;         // VAPIX_BASE_URL_DYNAMIC_USER
  bool EnableHTTPSSupport = false;  // ENABLE_HTTPS_SUPPORT: the loopback-aware HTTPS transport
};

// One GET of the camera's user list (axis-cgi/pwdgrp.cgi?action=get) with a
// 10-second client time-out: with Digest to camera.DeviceURL, or with Basic to
// camera.DynamicUserURL when `dynamic` is set. Only status 200 passes.
errors::Result<void> TestPassword(const Context& ctx, const CameraAccess& camera, const std::string& user,
                                  const std::string& password, bool dynamic);

}  // namespace vexo::identitymanager
