// The provider tables: which provider serves each device key and each channel
// key of the capability document.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "src/models/axis_capabilities/provider.h"

namespace vexo::axis_capabilities {

using ProviderMap = std::map<std::string, std::shared_ptr<Provider>>;

class WebServerProbes;

// The device keys; the device link's scheme follows httpsSupport and, with it,
// what probes (not null) find on the camera's ports.
ProviderMap getDeviceCapabilityProviders(bool httpsSupport, std::shared_ptr<WebServerProbes> probes);

// The keys of the channel whose image source has this index; the optics keys
// only when opticsAvailable.
ProviderMap getChannelCapabilityProviders(int64_t index, bool opticsAvailable);

}  // namespace vexo::axis_capabilities
