// The device id stored at registration.
#pragma once

#include <string>

namespace vexo::utils {

// The id of the registration file under flashLocation/registration, or the
// empty text when there is none or it cannot be read (an unregistered device).
// Start-up reads it once into the device identity; nothing else reads it.
std::string GetDeviceID(const std::string& flashLocation);

}  // namespace vexo::utils
