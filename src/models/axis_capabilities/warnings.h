// The warning a settings write answers with: the recordings that the retention
// asks the SD card to hold do not fit on it.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/platform/errors/error.h"
#include "src/infrastructure/config/channel/channel.h"
#include "src/interface/cameraconfig/cameraconfig.h"
#include "src/interface/capabilities/capabilities.h"

namespace vexo::axis_capabilities {

// One recording configuration as the retention warning needs it: its stream
// profile and the whole record (for the log).
struct RecordingProfileUse {
  std::string RecordingProfileName;
  nlohmann::ordered_json Record;
};

// The store's recording configurations as the warning reads them, in no fixed
// order; none for a null or never filled store.
std::vector<RecordingProfileUse> RecordingProfileUses(const channel::RecordingStore* store);

// "retention_space_exceeded" when the retention in days (the current value of
// "device_recording_retention" in device) times the target bit rate of a
// recording configuration's stream profile fills the SD card or more; the
// first configuration that does stops the walk. Everything comes as the write
// read it: the card's size, the stream profiles (null when their listing failed
// with profilesError), the recording configurations.
//
// Refusals, in this order: a failed card read as "could not get disk info. got
// error: %v"; a failed profile listing with its own error; a retention that is
// missing or no decimal integer, and a profile's "videoabrtargetbitrate" that is
// missing or no decimal integer, with the integer reader's text ("strconv.Atoi:
// parsing %q: invalid syntax" or "... value out of range"); a profile whose
// parameters do not parse as a query, with the parser's error. A configuration
// whose profile the camera does not have is skipped with a warning line.
errors::Result<capabilities::UserWarnings> CalculateCapsWarnings(
    const errors::Result<int64_t>& sdTotalSize, const cameraconfig::Profiles* profiles,
    const errors::Error& profilesError, const std::vector<RecordingProfileUse>& configs,
    const capabilities::CapabilityMap& device);

}  // namespace vexo::axis_capabilities
