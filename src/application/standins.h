// Stand-ins for the components that are not built yet. Each does the least that
// lets start-up go on. NotBuilt() is the one list of them: a component that lands
// is built in wiring.cpp and its entry leaves the list (standins.cpp).
#pragma once

#include <string>
#include <vector>

#include "src/application/seams.h"

namespace vexo::application::standin {

// The components still served by a stand-in, by name.
std::vector<std::string> NotBuilt();

// Fills every slot of the list that the wiring left empty with its stand-in and
// logs, once per process and component, that a stand-in serves it.
void Fill(Components& c);

}  // namespace vexo::application::standin
