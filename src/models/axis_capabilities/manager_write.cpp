#include "src/models/axis_capabilities/manager.h"

namespace vexo::axis_capabilities {

errors::Result<void> Manager::Write(const capabilities::DeviceCapabilityRequest&) {
  return errors::Fail(errors::Error::New("writing settings is not available"));
}

}  // namespace vexo::axis_capabilities
