// The password probe: does the camera accept these credentials?
#pragma once

#include <string>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"

namespace vexo::identitymanager {

// One GET of the camera's user list (axis-cgi/pwdgrp.cgi?action=get) with a
// 10-second client time-out: with Digest to DEVICE_URL, or with Basic to
// VAPIX_BASE_URL_DYNAMIC_USER when `dynamic` is set. Only status 200 passes.
errors::Result<void> TestPassword(const Context& ctx, const std::string& user, const std::string& password,
                                  bool dynamic);

}  // namespace vexo::identitymanager
