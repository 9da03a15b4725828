#include "src/infrastructure/utils/device_id.h"

#include "lib/platform/files/files.h"
#include "src/infrastructure/config/config.h"
#include "src/infrastructure/persistent/registration/registration.h"

namespace vexo::utils {

std::string GetDeviceID() {
  registration::Registration reg(nullptr, files::CleanPath(config::Get().FlashLocation + "/registration"));
  auto id = reg.ID();
  return id ? *id : std::string();
}

}  // namespace vexo::utils
