/*
 * Reads the stored registration's id and turns a failed read into empty text, so the caller cannot
 * tell the causes apart.
 */
#include "src/infrastructure/utils/device_id.h"

#include "lib/platform/files/files.h"
#include "src/infrastructure/persistent/registration/registration.h"

namespace vexo::utils {

std::string GetDeviceID(const std::string& flashLocation) {
  registration::Registration reg(nullptr, files::CleanPath(flashLocation + "/registration"));
  auto id = reg.ID();
  return id ? *id : std::string();
}

}  // namespace vexo::utils
