// The camera's name-server settings through its network settings API.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/interface/devicerequester/devicerequester.h"

namespace vexo::dns {

// Sets the resolver's static name servers and stops taking them from DHCP.
// nullopt is sent as null.
errors::Result<void> SetDNSServer(const Context& ctx, devicerequester::Requester& req,
                                  const std::optional<std::vector<std::string>>& servers);
// The resolver's static name servers.
errors::Result<std::vector<std::string>> GetDNSServers(const Context& ctx, devicerequester::Requester& req);

}  // namespace vexo::dns
