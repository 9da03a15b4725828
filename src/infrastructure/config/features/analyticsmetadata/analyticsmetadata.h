// Keeps the camera's scene-description metadata producer
// ("AnalyticsSceneDescription") enabled on every video channel. Once it has been
// found enabled, or enabled here, nothing more is asked for the life of the
// enabler (one per device checker, so one per process).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/interface/devicerequester/devicerequester.h"

namespace vexo::analyticsmetadata {

inline constexpr const char* kSceneDescriptionProducer = "AnalyticsSceneDescription";

// Remembers, for its own life (one per device checker), that the producer was
// found enabled or enabled here.
class SceneDescriptionEnabler {
 public:
  // Lists the producers and enables the scene description on all its channels
  // when any is off. Errors leave the done flag unset, so the next call starts
  // over.
  errors::Result<void> EnableSceneDescriptionIfNeeded(const Context& ctx, devicerequester::Requester& req);

 private:
  // Only the device checker's task calls in, one call at a time; atomic so that
  // a caller on another task reads it safely.
  std::atomic<bool> done_{false};
};

}  // namespace vexo::analyticsmetadata
