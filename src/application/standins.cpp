#include "src/application/standins.h"

#include <mutex>
#include <set>

#include "lib/platform/http/router.h"
#include "src/interface/capabilities/capabilities.h"
#include "src/logger/logger.h"

namespace vexo::application::standin {

namespace {

void Announce(const std::string& component) {
  static std::mutex mu;
  static std::set<std::string> told;
  std::lock_guard lk(mu);
  if (!told.insert(component).second) return;
  logger::Warn("component not built yet, using a stand-in", {logger::String("component", component)});
}

// Puts the stand-in into an empty slot; true when it did.
template <typename Slot, typename Fn>
bool Put(Slot& slot, Fn fn) {
  if (slot) return false;
  slot = std::move(fn);
  return true;
}

struct Entry {
  const char* name;
  // Fills the slot when it is empty; true when it did.
  bool (*fill)(Components& c);
};

// The list. A component that lands is built in wiring.cpp; its entry goes.
const std::vector<Entry>& Entries() {
  static const std::vector<Entry> list = {};
  return list;
}

}  // namespace

std::vector<std::string> NotBuilt() {
  std::vector<std::string> names;
  for (const Entry& e : Entries()) names.emplace_back(e.name);
  return names;
}

void Fill(Components& c) {
  for (const Entry& e : Entries()) {
    if (e.fill(c)) Announce(e.name);
  }
}

}  // namespace vexo::application::standin
