// The running system's figures: host name and network interfaces.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <map>

#include "src/infrastructure/status/status.h"

namespace vexo::status {

namespace {

int PrefixOf(const sockaddr* mask) {
  int bits = 0;
  const unsigned char* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

errors::Result<std::vector<NetInterface>> SystemInterfaces() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return errors::Fail(errors::Error::New("route ip+net: netlinkrib: failed"));
  std::vector<NetInterface> out;
  std::map<std::string, size_t> index;
  // getifaddrs gives one entry per address, so the same name can come up several times; this
  // merges them into one record, in order of first appearance. The index holds positions, not
  // pointers, because push_back may move the records. For the same reason a returned reference is
  // good only until the next call.
  auto entry = [&](const char* name) -> NetInterface& {
    auto [it, fresh] = index.emplace(name, out.size());
    if (fresh) out.push_back(NetInterface{name, "", {}, {}});
    return out[it->second];
  };
  for (struct ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    NetInterface& ifc = entry(a->ifa_name);
    // An interface without an address is still listed, since entry() has already made its record.
    if (!a->ifa_addr) continue;
    int fam = a->ifa_addr->sa_family;
    if (fam == AF_PACKET) {
      auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
      if (!(a->ifa_flags & IFF_LOOPBACK)) {
        // The bytes may include zeros, so the length comes from sll_halen and not from a
        // terminator.
        ifc.HardwareAddr.assign(reinterpret_cast<const char*>(ll->sll_addr), ll->sll_halen);
      }
      continue;
    }
    char buf[INET6_ADDRSTRLEN] = {};
    if (fam == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (fam == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    std::string text = buf;
    if (a->ifa_netmask) text += "/" + std::to_string(PrefixOf(a->ifa_netmask));
    ifc.Addrs.push_back(std::move(text));
  }
  // The texts were copied into out, so nothing there points into the list any more.
  freeifaddrs(list);
  return out;
}

}  // namespace

Sources SystemSources() {
  Sources s;
  s.hostname = []() -> errors::Result<std::string> {
    char buf[256] = {};
    // One byte less than the buffer is offered, so the last zero byte still ends a name that was
    // cut off.
    if (gethostname(buf, sizeof buf - 1) != 0) return errors::Fail(errors::Error::New("gethostname failed"));
    return std::string(buf);
  };
  s.interfaces = SystemInterfaces;
  s.now = [] { return Clock::now(); };
  return s;
}

}  // namespace vexo::status
