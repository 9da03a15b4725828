/*
 * Reads the link-layer entries of getifaddrs, orders them by interface index and takes the address
 * of the first suitable interface as the device identity. Gather runs these steps on the list from
 * its lister, so a caller can supply interfaces of its own. The first match wins, so the order of
 * the list decides which address the device reports.
 */
#include "src/infrastructure/persistent/identity/hardware.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "lib/platform/files/files.h"
#include "lib/platform/format/format.h"
#include "lib/platform/strings/strings.h"

namespace vexo::persistent_identity {

errors::Result<std::vector<NetInterface>> SystemInterfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return errors::Fail(errors::Error::New("route ip+net: " + files::ErrnoText(errno)));
  }
  struct Entry {
    unsigned index;
    NetInterface ifc;
  };
  std::vector<Entry> entries;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs gives an entry per address, so one interface can appear several times. Only
    // AF_PACKET entries carry the hardware address. An entry may also have no address at all, so
    // that is tested before the family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET || a->ifa_name == nullptr) continue;
    const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(a->ifa_addr);
    NetInterface ifc;
    ifc.name = a->ifa_name;
    // sll_halen can be larger than the 8 bytes sll_addr holds, as with 20-byte InfiniBand
    // addresses. The bound keeps the read inside the array.
    const size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
    // An all-zero address (the loopback's) counts as none.
    if (std::any_of(ll->sll_addr, ll->sll_addr + len, [](unsigned char b) { return b != 0; })) {
      ifc.hardware_addr.assign(ll->sll_addr, ll->sll_addr + len);
    }
    entries.push_back({static_cast<unsigned>(ll->sll_ifindex), std::move(ifc)});
  }
  ::freeifaddrs(list);
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.index < b.index; });
  std::vector<NetInterface> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.ifc));
  return out;
}

std::string FormatHardwareAddr(const std::vector<uint8_t>& addr) { return strings::Hex(addr, ":"); }

errors::Result<std::string> findEthernetHardwareAddress(const std::vector<NetInterface>& interfaces) {
  for (const auto& ifc : interfaces) {
    // The test is on the first letter alone: "eth0" and "enp3s0" match, "wlan0" and "lo" do not. A
    // matching interface without an address is passed over and the search goes on.
    if (!ifc.name.empty() && ifc.name[0] == 'e' && !ifc.hardware_addr.empty()) {
      return FormatHardwareAddr(ifc.hardware_addr);
    }
  }
  return errors::Fail(errors::Error::New("unable to detect valid network interface"));
}

errors::Result<DeviceIdentity> Gather(const InterfaceLister& lister) {
  auto interfaces = lister ? lister() : SystemInterfaces();
  if (!interfaces) {
    return errors::Fail(Errorf("failed to get hardware address: %w",
                               Errorf("failed to list all network interfaces %w", interfaces.error())));
  }
  auto addr = findEthernetHardwareAddress(*interfaces);
  if (!addr) return errors::Fail(Errorf("failed to get hardware address: %w", addr.error()));
  return DeviceIdentity{*addr, ""};
}

}  // namespace vexo::persistent_identity
