// The device's hardware (MAC) address, sent at registration.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/platform/errors/error.h"

namespace vexo::persistent_identity {

// One network interface as the system lists it.
struct NetInterface {
  std::string name;
  std::vector<uint8_t> hardware_addr;  // empty when the interface has none (or all zero)
};

// Lists the network interfaces in the system's order (by interface index).
using InterfaceLister = std::function<errors::Result<std::vector<NetInterface>>()>;
errors::Result<std::vector<NetInterface>> SystemInterfaces();

// The identity sent at registration: the hardware address as "aa:bb:cc:dd:ee:ff"
// and a hardware id, which is always empty.
struct DeviceIdentity {
  std::string HardwareAddress;
  std::string HardwareID;
};

// "aa:bb:..." of the bytes (two lower-case hex digits per byte).
std::string FormatHardwareAddr(const std::vector<uint8_t>& addr);
// The first interface whose name begins with "e" and that has a hardware address.
errors::Result<std::string> findEthernetHardwareAddress(const std::vector<NetInterface>& interfaces);
// The device identity from the interfaces the lister gives (the system's when empty).
errors::Result<DeviceIdentity> Gather(const InterfaceLister& lister = nullptr);

}  // namespace vexo::persistent_identity
