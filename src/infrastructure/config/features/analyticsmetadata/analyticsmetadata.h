// Keeps the camera's scene-description metadata producer
// ("AnalyticsSceneDescription") enabled on every video channel. Once it has been
// found enabled, or enabled here, nothing more is asked for the rest of the process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "src/interface/devicerequester/devicerequester.h"

namespace vexo::analyticsmetadata {

inline constexpr const char* kSceneDescriptionProducer = "AnalyticsSceneDescription";

// Lists the producers and enables the scene description on all its channels when
// any is off. Errors leave the done flag unset, so the next call starts over.
errors::Result<void> EnableSceneDescriptionIfNeeded(const Context& ctx, devicerequester::Requester& req);

// Tests: forget that the producer was found enabled.
void resetSceneDescriptionDone();

}  // namespace vexo::analyticsmetadata
