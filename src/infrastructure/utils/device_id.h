// The device id that the global registry gave at registration.
#pragma once

#include <string>

namespace vexo::utils {

// The id in the registration file under FLASH_LOCATION/registration, or "" on any
// error (callers treat an empty id as a device not registered yet).
std::string GetDeviceID();

}  // namespace vexo::utils
