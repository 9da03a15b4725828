/*
 * Settles where shared pass data comes from: profiles already read are preferred to a new listing,
 * and a null recording store counts as not found.
 */
#include "src/models/axis_capabilities/read_data.h"

namespace vexo::axis_capabilities {

errors::Result<cameraconfig::Profiles> ReadData::streamProfiles() const {
  if (profiles) return *profiles;
  if (!defaultConfig) return errors::Fail(errors::Error::New("unable to get stream profiles, defaultConfig is nil"));
  // Both ctx and req are used here, so req must not be null on this path.
  return defaultConfig->GetProfileInfo(ctx, *req);
}

std::pair<channel::RecordingConfig, bool> RecordingConfigOf(const channel::RecordingStore* store,
                                                            const std::string& onDeviceID) {
  if (!store) return {channel::RecordingConfig{}, false};
  return store->Get(onDeviceID);
}

}  // namespace vexo::axis_capabilities
