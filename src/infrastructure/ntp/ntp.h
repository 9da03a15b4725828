// The camera's NTP client settings through its JSON time API.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/interface/devicerequester/devicerequester.h"

namespace vexo::ntp {

// The servers in use (the advertised ones when the source is DHCP, else the static
// ones) and whether the camera's clock is synchronised.
errors::Result<std::pair<std::vector<std::string>, bool>> GetNTPServersAndSync(const Context& ctx,
                                                                               devicerequester::Requester& req);
// Puts the client on these static servers and enables it. nullopt is sent as null.
errors::Result<void> SetNTPServers(const Context& ctx, devicerequester::Requester& req,
                                   const std::optional<std::vector<std::string>>& servers);

}  // namespace vexo::ntp
