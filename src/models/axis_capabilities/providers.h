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

// The device keys; the device link's scheme follows httpsSupport.
ProviderMap getDeviceCapabilityProviders(bool httpsSupport);
// As above with the configured ENABLE_HTTPS_SUPPORT.
ProviderMap getDeviceCapabilityProviders();

// The keys of the channel whose image source has this index; the optics keys
// only when opticsAvailable.
ProviderMap getChannelCapabilityProviders(int64_t index, bool opticsAvailable);

}  // namespace vexo::axis_capabilities
