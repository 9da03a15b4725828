// The local-service probe of the health job, from the configured probe list.
#pragma once

#include <memory>
#include <vector>

#include "src/application/health/checker.h"
#include "src/infrastructure/config/features/health_check/health_check.h"

namespace vexo::health {

// One ACAPChecker per entry with a name and an address, all sharing one client
// of the local peers (100 idle connections, 90 s idle, 10 s to connect and handshake, no
// overall time-out: each try has its own); none gives no probe, one that
// checker, several a MultiChecker running them all at once.
std::shared_ptr<Checker> NewLocalServiceProbe(const std::vector<health_check::ACAPHealthChecker>& list);

}  // namespace vexo::health
