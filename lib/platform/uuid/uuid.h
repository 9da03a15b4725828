// Random (version 4) UUIDs.
#pragma once

#include <string>

namespace vexo::uuid {

// A random version 4 UUID in its 36-character lower-case form
// ("xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx"). Throws std::runtime_error when the
// system has no randomness to give: an id that might repeat is worse than none.
std::string NewV4();

}  // namespace vexo::uuid
