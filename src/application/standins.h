// Stand-ins for components that are not built yet. Each one does the least that
// lets start-up go on (and says so once in the log); each is replaced by the real
// package as it lands. `StandIns()` names the ones still in use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/application/seams.h"

namespace vexo::application::standin {

// The components still served by a stand-in in the production wiring.
const std::vector<std::string>& StandIns();
bool InUse(const std::string& component);

// Logs once per component that a stand-in serves it.
void Announce(const std::string& component);

// A certificate handler that claims to hold a certificate and hands out empty
// access tokens.
std::shared_ptr<identity::Auth> NewAuth(const std::string& deviceProxyURL, const claims::Claims& c);
std::shared_ptr<Disk> NewDisk();
std::shared_ptr<capabilities::Manager> NewCapabilities();
std::shared_ptr<DMS> NewDMS();

}  // namespace vexo::application::standin
