// The device id stored at registration.
#pragma once

#include <string>

namespace vexo::utils {

// The id of the registration file under FLASH_LOCATION/registration, or the
// empty text when there is none or it cannot be read (an unregistered device).
std::string GetDeviceID();
std::string GetDeviceID(const std::string& flashLocation);

}  // namespace vexo::utils
