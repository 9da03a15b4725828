/*
 * Reduces the configured local health checkers to a single Checker, dropping unusable entries and
 * wrapping the rest only when several remain.
 */
#include "src/application/health/probes.h"


#include "lib/platform/format/format.h"
#include "src/logger/logger.h"

namespace vexo::health {

std::shared_ptr<Checker> NewLocalServiceProbe(const std::vector<health_check::ACAPHealthChecker>& list) {
  localpeers::Options po;
  po.MaxIdle = 100;
  po.MaxIdlePerPeer = 100;
  auto client = std::make_shared<localpeers::Client>(po);
  std::vector<std::shared_ptr<Checker>> probes;
  for (const auto& e : list) {
    // Path and Port are not checked, so an entry with an empty Path still becomes a probe.
    if (e.Name.empty() || e.URL.empty()) {
      logger::Warn("skipping invalid health checker config",
                   {logger::String("config", Sprintf("{Name:%s URL:%s Path:%s Port:%d}", e.Name, e.URL, e.Path, e.Port))});
      continue;
    }
    auto p = std::make_shared<ACAPChecker>();
    p->Name = e.Name;
    p->URL = e.URL;
    p->Path = e.Path;
    p->Port = e.Port;
    p->Timeout = e.Timeout;
    p->RetryDelay = e.RetryDelay;
    p->RetryTimeout = e.RetryTimeout;
    p->Client = client;
    probes.push_back(std::move(p));
  }
  // Also reached when every entry was skipped, so callers must handle null.
  if (probes.empty()) return nullptr;
  if (probes.size() == 1) return probes.front();
  auto m = std::make_shared<MultiChecker>();
  // Must come before the move below, which empties the vector; three probes give a limit of 3.
  m->MaxConcurrentChecks = static_cast<int>(probes.size());
  m->Checkers = std::move(probes);
  return m;
}

}  // namespace vexo::health
