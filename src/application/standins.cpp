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

class StandInCapabilities : public capabilities::Manager {
 public:
  Result<capabilities::DeviceCapabilityRequest> CachedCapabilities() override {
    return capabilities::DeviceCapabilityRequest{};
  }
  capabilities::DeviceCapabilityRequest DeviceCapabilityRequest() override { return {}; }
  std::vector<std::string> GetInternalCameraIDs() override { return {}; }
  Result<capabilities::DeviceCapabilityRequest> Read(const std::string&) override {
    return capabilities::DeviceCapabilityRequest{};
  }
  Result<void> ReadAll() override { return errors::Ok(); }
  Result<void> ReadAllWithContext(const Context&) override { return errors::Ok(); }
  Result<void> Write(const capabilities::DeviceCapabilityRequest&) override { return errors::Ok(); }
};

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
  static const std::vector<Entry> list = {
      {"capabilities",
       [](Components& c) {
         return Put(c.camera.NewCapabilities, [](const Local&) {
           return std::shared_ptr<capabilities::Manager>(std::make_shared<StandInCapabilities>());
         });
       }},
      {"compatibility-check", [](Components& c) { return Put(c.camera.CompatibilityCheck, [](const Local&) {}); }},
      {"https-only-probe", [](Components& c) { return Put(c.camera.CameraWebServerIsHTTPSOnly, [] { return false; }); }},
      {"lower-frequency-checker",
       [](Components& c) { return Put(c.local.StartLowerFrequencyChecker, [](const Local&) {}); }},
      {"device-checker", [](Components& c) { return Put(c.online.StartDeviceChecker, [](const Online&) {}); }},
  };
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
